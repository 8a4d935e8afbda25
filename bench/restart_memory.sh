#!/usr/bin/env bash
# Fills one persistent keyspace of a Release kestrova with BENCH_RECORDS records of 50 bytes ("insert_bulk"
# of BENCH_BATCH records at a time on BENCH_CONNECTIONS connections, cache BENCH_CACHE MiB, semantic
# search off) and reports, each in a table:
#   fill      records per second, resident memory (VmRSS) sampled every BENCH_SAMPLE_SECONDS during the
#             fill and the idle wait after it (peak and the last sample), index items still queued then
#   stop      the time SIGTERM takes to end the process
#   restart   the time from exec to listening, and the peak resident memory over BENCH_IDLE_SECONDS after
#             it; whether start-up rebuilt an index ("Missing index found")
#   kill -9   the same restart after a kill -9 taken right after a second fill of BENCH_KILL_RECORDS
#             records (index work still queued)
# and, as the peer row, redis-server with appendonly yes loading the same number of SETs of the same
# values (through redis-cli --pipe): its SIGTERM time and its restart time to answering PING (it listens
# at once and answers "LOADING" until the log is read back).
# Every server runs in a temporary directory, pinned to BENCH_SERVER_CPUS, the clients to
# BENCH_CLIENT_CPUS; everything is stopped and the directory removed on every exit. Run by hand: it takes
# minutes at 10 million records and is never part of the test suite.
#
# Settings (environment): KESTROVA_BENCH_BUILD  Release build tree (default build/release)
#                         BENCH_RECORDS         records of the fill (default 10000000, a multiple of BENCH_BATCH)
#                         BENCH_KILL_RECORDS    records of the fill before the kill -9 (default 1000000)
#                         BENCH_BATCH           records per "insert_bulk" (default 2000)
#                         BENCH_CONNECTIONS     connections of the fill (default 2)
#                         BENCH_CACHE           cache of the keyspace in MiB (default 64)
#                         BENCH_SAMPLE_SECONDS  resident-memory sampling period (default 5)
#                         BENCH_IDLE_SECONDS    idle time after a fill and after a restart (default 30)
#                         BENCH_SERVER_CPUS     taskset list of the servers (default 0-3)
#                         BENCH_CLIENT_CPUS     taskset list of the clients (default 4,5)
#                         BENCH_REDIS           1 runs the Redis row (default 1)
#                         BENCH_JOBS            build jobs (default 2)
#                         BENCH_BUILD           0 runs the tree's binaries as they are, e.g. a copy of an older
#                                               build to compare against (default 1: build them first)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BENCH_BUILD:-$root/build/release}
records=${BENCH_RECORDS:-10000000}
kill_records=${BENCH_KILL_RECORDS:-1000000}
batch=${BENCH_BATCH:-2000}
connections=${BENCH_CONNECTIONS:-2}
cache=${BENCH_CACHE:-64}
sample_seconds=${BENCH_SAMPLE_SECONDS:-5}
idle_seconds=${BENCH_IDLE_SECONDS:-30}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4,5}
with_redis=${BENCH_REDIS:-1}
jobs=${BENCH_JOBS:-2}
build_first=${BENCH_BUILD:-1}

in_range() { [[ $1 =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }
in_range "$batch" 1 10000 || { echo "BENCH_BATCH: 1 to 10000" >&2; exit 2; }
in_range "$records" "$batch" 20000000 && ((records % batch == 0)) ||
  { echo "BENCH_RECORDS: a multiple of BENCH_BATCH up to 20000000" >&2; exit 2; }
in_range "$kill_records" 0 20000000 && ((kill_records % batch == 0)) ||
  { echo "BENCH_KILL_RECORDS: a multiple of BENCH_BATCH up to 20000000" >&2; exit 2; }
in_range "$connections" 1 64 || { echo "BENCH_CONNECTIONS: 1 to 64" >&2; exit 2; }
in_range "$cache" 16 65536 || { echo "BENCH_CACHE: 16 to 65536 (MiB)" >&2; exit 2; }
in_range "$sample_seconds" 1 60 || { echo "BENCH_SAMPLE_SECONDS: 1 to 60" >&2; exit 2; }
in_range "$idle_seconds" 1 600 || { echo "BENCH_IDLE_SECONDS: 1 to 600" >&2; exit 2; }
in_range "$with_redis" 0 1 || { echo "BENCH_REDIS: 0 or 1" >&2; exit 2; }
in_range "$build_first" 0 1 || { echo "BENCH_BUILD: 0 or 1" >&2; exit 2; }
for cpus in "$server_cpus" "$client_cpus"; do
  [[ $cpus =~ ^[0-9]+([,-][0-9]+)*$ ]] || { echo "restart_memory: \"$cpus\" is no CPU list such as 0,1" >&2; exit 2; }
done

if ((build_first)); then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    { echo "restart_memory: $build is not a Release tree" >&2; exit 2; }
  cmake --build "$build" --target kestrova loadgen -j "$jobs" >/dev/null
fi
kestrova=$build/kestrova
loadgen=$build/bench/loadgen
if ((with_redis)) && ! command -v redis-server >/dev/null; then
  echo "restart_memory: redis-server is not installed (apt-get install redis-server)" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova_restart_XXXXXX")
pid=
sampler=
cleanup() {
  [[ -z $sampler ]] || kill "$sampler" 2>/dev/null || true
  [[ -z $pid ]] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v from="$1" -v to="$(now)" 'BEGIN { printf "%.2f", to - from }'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
rss_mib() { awk '$1 == "VmRSS:" { printf "%.0f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }
ephemeral_low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
((ephemeral_low > 21024)) || ephemeral_low=32768
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % (ephemeral_low - 20003)))
    listening "$port" || listening $((port + 1)) || listening $((port + 2)) || { echo "$port"; return 0; }
  done
  echo "restart_memory: no free loopback ports" >&2
  return 1
}

# Samples the resident memory of $1 into file $2 every BENCH_SAMPLE_SECONDS (seconds since $3, MiB).
start_sampler() {
  (while kill -0 "$1" 2>/dev/null; do
     printf '%s %s\n' "$(since "$3")" "$(rss_mib "$1")" >>"$2"
     sleep "$sample_seconds"
   done) &
  sampler=$!
}
stop_sampler() {
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
}
peak_of() { awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$1"; }
last_of() { awk 'END { print $2 }' "$1"; }

# Waits up to $2 seconds for a listener on port $1 of process $pid; prints the seconds since $3.
wait_listening() {
  local deadline=$(($(date +%s) + $2))
  until listening "$1"; do
    kill -0 "$pid" 2>/dev/null || { echo "ended"; return 1; }
    (($(date +%s) < deadline)) || { echo "not within $2 s"; return 1; }
    sleep 0.05
  done
  since "$3"
}
# Sends SIGTERM to $pid and prints the seconds until it ended (kill -9 after 120 s).
stop_timed() {
  local start
  start=$(now)
  kill -TERM "$pid"
  for _ in $(seq 2400); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    echo "over 120 (killed)"
    return
  fi
  wait "$pid" 2>/dev/null || true
  pid=
  since "$start"
}

# --- kestrova -------------------------------------------------------------------------------------------
owner=bench-owner
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
base=$tmp/kestrova
mkdir -p "$base/.kestrova/settings"
printf 'bench-token' >"$base/.kestrova/settings/signal_token.qzel"
port=$(free_port)
unset_kestrova=()
while IFS='=' read -r name _; do
  [[ $name == KESTROVA_* ]] && unset_kestrova+=(-u "$name")
done < <(env)
server_log=$tmp/kestrova.err
start_kestrova() {
  env "${unset_kestrova[@]}" KESTROVA_BASE_DIR="$base" KESTROVA_PORT="$port" KESTROVA_REPORTS_ALLOWED=false \
    KESTROVA_SUPEROWNER="$owner" KESTROVA_PASSWORD="$password" \
    taskset -c "$server_cpus" "$kestrova" >>"$tmp/kestrova.out" 2>>"$server_log" &
  pid=$!
}
send() {
  local reply=
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s\n' "$1" >&3
  read -r -t 60 reply <&3 || true
  exec 3>&-
  printf '%s' "$reply"
}
admin() {
  local words reply
  words=$(printf '"%s",' "$@")
  reply=$(send "{\"raw\":[${words%,}],\"credentials\":[\"$owner\",\"$password\"]}")
  [[ $reply == '{"status":true'* ]] || { echo "restart_memory: \"$*\" refused: ${reply:0:200}" >&2; exit 1; }
}
queued() {
  send "{\"raw\":[\"queue-depths\"],\"credentials\":[\"$owner\",\"$password\"]}" |
    { grep -o '"index":{[^}]*}' || true; } | { grep -o ':[0-9]*' || true; } | tr -d : | awk '{ s += $1 } END { print s + 0 }'
}

# One insert_bulk of BENCH_BATCH 50-byte values, {n} the request number.
template=$tmp/bulk.template
{
  printf '{"username":"%s","password":"%s","store":"p","keyspace":"k","persistent":true,"distributed":false,' \
    "$owner" "$password"
  printf '"limit_output":{},"command":"insert_bulk","expire":0,"value":"","search_criteria":"","bulk_values":['
  for ((i = 0; i < batch; i++)); do
    ((i == 0)) || printf ','
    printf '"{\\"id\\":\\"{n}\\",\\"i\\":\\"%05d\\",\\"pad\\":\\"xxxxxxxxxx\\"}"' "$i"
  done
  printf '],"bulk_keys":[],"bulk_keys_values":{},"with_pointers":false,"key_included":false,"volumes":[],'
  printf '"latest_volume":false,"pointers_metadata":false}\n'
} >"$template"

# Fills $1 records numbered from request $2 on; prints records per second.
fill() {
  local start out requests=$(($1 / batch))
  start=$(now)
  out=$(taskset -c "$client_cpus" "$loadgen" --port "$port" --connections "$connections" --requests "$requests" \
          --first "$2" --seconds 600 --timeout 300 --template "$template")
  grep -q '^errors: 0$' <<<"$out" || { echo "restart_memory: fill failed:" >&2; echo "$out" >&2; exit 1; }
  awk -v n="$1" -v s="$(since "$start")" 'BEGIN { printf "%.0f", n / s }'
}

echo "kestrova: $records records of 50 bytes, insert_bulk of $batch on $connections connections, cache $cache MiB,"
echo "          server on CPUs $server_cpus, clients on CPUs $client_cpus"
start=$(now)
start_kestrova
wait_listening "$port" 60 "$start" >/dev/null
admin create-store store p
admin create-keyspace store p keyspace k persistent y distributed n cache "$cache" compression n semantic off

samples=$tmp/fill.rss
start=$(now)
start_sampler "$pid" "$samples" "$start"
rate=$(fill "$records" 0)
fill_seconds=$(since "$start")
fill_peak=$(peak_of "$samples")
sleep "$idle_seconds"
stop_sampler
idle_queued=$(queued)
printf '\n%-28s %s\n' "fill" "$fill_seconds s, $rate records/s"
printf '%-28s %s\n' "resident memory (MiB)" "peak $(peak_of "$samples") (during the fill $fill_peak), after $idle_seconds s idle $(last_of "$samples")"
printf '%-28s %s\n' "index items queued, idle" "$idle_queued"
echo "resident memory over time (s MiB):"
awk '{ printf "  %s %s\n", $1, $2 }' "$samples"

# Prints the restart's row: time to listening, peak memory over the idle time, rebuild seen in the log.
restart_row() {
  local start listened samples=$tmp/restart.rss
  : >"$samples"
  : >"$server_log"
  start=$(now)
  start_kestrova
  start_sampler "$pid" "$samples" "$start"
  listened=$(wait_listening "$port" 900 "$start") || true
  sleep "$idle_seconds"
  stop_sampler
  local rebuilt=no
  grep -q 'Missing index found' "$server_log" && rebuilt=yes
  printf '%-28s %s\n' "$1" "listening after $listened s, peak $(peak_of "$samples") MiB, idle $(last_of "$samples") MiB, index rebuilt: $rebuilt, queued $(queued)"
}

printf '%-28s %s s\n' "SIGTERM" "$(stop_timed)"
restart_row "restart after SIGTERM"
if ((kill_records > 0)); then
  rate=$(fill "$kill_records" $((records / batch)))
  kill_queued=$(queued)
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  printf '%-28s %s\n' "kill -9" "after $kill_records more records ($rate records/s), $kill_queued index items queued"
  restart_row "restart after kill -9"
fi
printf '%-28s %s s\n' "SIGTERM" "$(stop_timed)"

# --- Redis ------------------------------------------------------------------------------------------------
if ((with_redis)); then
  rdir=$tmp/redis
  mkdir -p "$rdir"
  rport=$(free_port)
  start_redis() {
    taskset -c "$server_cpus" redis-server --bind 127.0.0.1 --port "$rport" --dir "$rdir" --logfile "$rdir/log" \
      --save "" --appendonly yes --appendfsync everysec --daemonize no &
    pid=$!
  }
  # Seconds since $1 until PING answers PONG (at most 900 s).
  redis_ready() {
    for _ in $(seq 18000); do
      [[ $(redis-cli -p "$rport" ping 2>/dev/null) == PONG ]] && { since "$1"; return 0; }
      sleep 0.05
    done
    echo "not within 900 s"
  }
  start=$(now)
  start_redis
  redis_ready "$start" >/dev/null
  start=$(now)
  awk -v n="$records" -v b="$batch" 'BEGIN {
    for (r = 0; r < n; r++) {
      key = sprintf("k%010d", r)
      value = sprintf("{\"id\":\"%010d\",\"i\":\"%05d\",\"pad\":\"xxxxxxxxxx\"}", int(r / b), r % b)
      printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(key), key, length(value), value
    }
  }' | taskset -c "$client_cpus" redis-cli -p "$rport" --pipe >/dev/null
  redis_fill=$(since "$start")
  echo
  printf '%-28s %s\n' "redis fill (appendonly yes)" "$redis_fill s, $(awk -v n="$records" -v s="$redis_fill" 'BEGIN { printf "%.0f", n / s }') records/s, resident $(rss_mib "$pid") MiB"
  printf '%-28s %s s\n' "redis SIGTERM" "$(stop_timed)"
  start=$(now)
  start_redis
  printf '%-28s %s s\n' "redis restart to PONG" "$(redis_ready "$start")"
  printf '%-28s %s\n' "redis resident after load" "$(rss_mib "$pid") MiB"
  stop_timed >/dev/null
fi
