#!/usr/bin/env bash
# Measures a Release kestrova next to redis-server on loopback with one client for both: bench/loadgen
# drives kestrova with "list-owners" as the superowner and Redis with the inline line "GET k" (Redis reads
# plain-text commands); redis-benchmark GET is run as Redis's own yardstick. Prints these tables:
#   lockstep   requests/s, p50/p99 and server CPU time per request at each connection count
#   pipelined  the same with BENCH_PIPELINE requests written together (redis-benchmark -P) at
#              BENCH_PIPELINE_CONNECTIONS connections
#   idle       server CPU per second with no connection, resident memory added by 1,000 idle
#              connections, and CPU per second while they stay open
#   data       on an in-memory keyspace filled with BENCH_DATA_RECORDS records of 300-byte JSON values
#              (Redis: SET of the same values): "insert_value" vs SET, lockstep and pipelined
#              (BENCH_PIPELINE at BENCH_PIPELINE_CONNECTIONS), "get_value" vs GET of keys spread over the
#              whole working set, and "lookup_keys" with one equality criterion matching 10 records; then
#              the resident memory the records added, per million records
#   index lag  pipelined inserts at half the pipelined insert rate measured above and then unpaced, while
#              a probe looks the latest acknowledged record up by its "id" until "lookup_keys" finds it:
#              the time from the insert's reply to the lookup that found it (p50, p99, max)
#   persistent the data table's "insert_value" and "get_value" on a persistent keyspace filled with
#              BENCH_DATA_RECORDS records, next to SET and GET on a second Redis that appends to its log
#              (appendonly yes, appendfsync everysec: durable within a second, as the 500 ms flusher makes
#              persistent records); the fill is pipelined (BENCH_PIPELINE at BENCH_PIPELINE_CONNECTIONS)
#              and timed for both; then the disk bytes of the keyspace's two databases per million records;
#              then "update_value" of one field of a filled record next to HSET of one field (same Redis),
#              "lookup_keys" with one equality criterion matching 10 records, and "insert_value" at
#              BENCH_SUBSCRIBER_CONNECTIONS connections while BENCH_SUBSCRIBERS subscription sessions
#              follow the keyspace (beside the same run without them)
#   bulk       one "insert_bulk" of BENCH_BULK_RECORDS such values, the server pinned to BENCH_BULK_CPUS,
#              into an in-memory and (with BENCH_PERSISTENT) a persistent keyspace; then, persistent, one
#              "update_bulk" giving every record a new value
#   config     (BENCH_CONFIG=1, with the data tables) "get_value" at 16 connections alone, beside one
#              connection that loops "node-info" and "queue-depths", in turns, and beside one that loops
#              "list-owners" (a superowner command of the same cost class: what any administrative loop
#              takes from the data path), and "node-info" latency
# CPU time is the server process's CPU time (the sum over its threads from /proc/PID/task/*/schedstat,
# or the process's tick count when threads ended during the run)
# over the client's run, divided by the requests of that run, warm-up included; for the inserts and the
# persistent updates it is counted on until the server has settled, so the index work they queued is in it.
# Starts every server in a temporary directory and stops them, and removes the directory, on every exit.
#
# Settings (environment): KESTROVA_BENCH_BUILD       Release build tree (default build/release; configured and
#                                                    built here: targets kestrova and loadgen)
#                         KESTROVA_BENCH_BASELINE    a second kestrova binary (an earlier build) measured in
#                                                    the same way in the same run (default: none)
#                         BENCH_SECONDS              time per loadgen run (default 5, at most 60)
#                         BENCH_REDIS_REQUESTS       requests per redis-benchmark run (default 200000)
#                         BENCH_CONNECTIONS          lockstep connection counts (default "1 16 64")
#                         BENCH_PIPELINE             pipeline depth (default 16; 0 skips the pipelined table)
#                         BENCH_PIPELINE_CONNECTIONS connections of the pipelined runs (default 16)
#                         BENCH_IDLE_CONNECTIONS     idle connections (default 1000; 0 skips the idle table)
#                         BENCH_IDLE_SECONDS         length of each idle CPU measure (default 10)
#                         BENCH_BASIC                1 runs the lockstep, pipelined and idle tables (default 1)
#                         BENCH_DATA_RECORDS         records of the data tables (default 1000000; 0 skips them)
#                         BENCH_DATA_ROUNDS          rounds of the in-memory lockstep insert and get rows over
#                                                    the one fill, and of the persistent "insert_value" and
#                                                    "update_value" rows and the subscriber pair (default 1;
#                                                    rows of every round are listed, round after round), for
#                                                    a minimum or median of several
#                         BENCH_PERSISTENT           1 runs the persistent table (default 1)
#                         BENCH_PERSISTENT_CACHE     cache of each persistent keyspace in MiB (default 1024:
#                                                    the 1 million records of the data tables fit in it, as
#                                                    Redis holds its whole data set in memory)
#                         BENCH_INMEMORY             1 runs the in-memory data, index lag and config
#                                                    tables and the in-memory bulk insert (default 1; 0
#                                                    leaves the persistent rows alone with the data)
#                         BENCH_BULK_RECORDS         values of the bulk insert (default 100000; 0 skips it)
#                         BENCH_BULK_CPUS            CPUs the bulk server runs on (taskset list, default 0,1)
#                         BENCH_BULK_RUNS            bulk inserts measured, one after another (default 3)
#                         BENCH_SUBSCRIBERS          subscription sessions of the persistent insert run
#                                                    (default 100; 0 skips it)
#                         BENCH_SUBSCRIBER_CONNECTIONS connections of that run (default 16)
#                         BENCH_CONFIG               1 runs the config table (default 0)
#                         BENCH_CONFIG_ROUNDS        rounds of the config table (default 3)
#                         BENCH_JOBS                 build jobs (default 2)
#                         BENCH_SERVER_CPUS          CPUs every measured server runs on, one at a time
#                                                    (taskset list; default: not pinned); kestrova gets
#                                                    two workers per CPU, as the bulk server
#                         BENCH_CLIENT_CPUS          CPUs of loadgen and redis-benchmark (default: not pinned)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BENCH_BUILD:-$root/build/release}
baseline=${KESTROVA_BENCH_BASELINE:-}
seconds=${BENCH_SECONDS:-5}
redis_requests=${BENCH_REDIS_REQUESTS:-200000}
connections=${BENCH_CONNECTIONS:-"1 16 64"}
pipeline=${BENCH_PIPELINE:-16}
pipeline_connections=${BENCH_PIPELINE_CONNECTIONS:-16}
idle_connections=${BENCH_IDLE_CONNECTIONS:-1000}
idle_seconds=${BENCH_IDLE_SECONDS:-10}
basic=${BENCH_BASIC:-1}
data_records=${BENCH_DATA_RECORDS:-1000000}
persistent=${BENCH_PERSISTENT:-1}
persistent_cache=${BENCH_PERSISTENT_CACHE:-1024}
data_rounds=${BENCH_DATA_ROUNDS:-1}
inmemory=${BENCH_INMEMORY:-1}
bulk_records=${BENCH_BULK_RECORDS:-100000}
bulk_cpus=${BENCH_BULK_CPUS:-0,1}
bulk_runs=${BENCH_BULK_RUNS:-3}
config=${BENCH_CONFIG:-0}
config_rounds=${BENCH_CONFIG_ROUNDS:-3}
jobs=${BENCH_JOBS:-2}
server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
subscribers=${BENCH_SUBSCRIBERS:-100}
subscriber_connections=${BENCH_SUBSCRIBER_CONNECTIONS:-16}

in_range() { [[ $1 =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }
in_range "$seconds" 1 60 || { echo "BENCH_SECONDS: 1 to 60" >&2; exit 2; }
in_range "$redis_requests" 1 10000000 || { echo "BENCH_REDIS_REQUESTS: 1 to 10000000" >&2; exit 2; }
for c in $connections; do
  in_range "$c" 1 1024 || { echo "BENCH_CONNECTIONS: counts from 1 to 1024" >&2; exit 2; }
done
in_range "$pipeline" 0 1024 || { echo "BENCH_PIPELINE: 0 to 1024" >&2; exit 2; }
in_range "$pipeline_connections" 1 1024 || { echo "BENCH_PIPELINE_CONNECTIONS: 1 to 1024" >&2; exit 2; }
in_range "$idle_connections" 0 1024 || { echo "BENCH_IDLE_CONNECTIONS: 0 to 1024" >&2; exit 2; }
in_range "$idle_seconds" 1 60 || { echo "BENCH_IDLE_SECONDS: 1 to 60" >&2; exit 2; }
in_range "$basic" 0 1 || { echo "BENCH_BASIC: 0 or 1" >&2; exit 2; }
in_range "$persistent" 0 1 || { echo "BENCH_PERSISTENT: 0 or 1" >&2; exit 2; }
in_range "$persistent_cache" 16 65536 || { echo "BENCH_PERSISTENT_CACHE: 16 to 65536 (MiB)" >&2; exit 2; }
in_range "$data_rounds" 1 10 || { echo "BENCH_DATA_ROUNDS: 1 to 10" >&2; exit 2; }
in_range "$inmemory" 0 1 || { echo "BENCH_INMEMORY: 0 or 1" >&2; exit 2; }
# Ten records share each group value, so the record count is a multiple of 10.
in_range "$data_records" 0 10000000 && ((data_records % 10 == 0)) ||
  { echo "BENCH_DATA_RECORDS: a multiple of 10 from 0 to 10000000" >&2; exit 2; }
in_range "$bulk_records" 0 1000000 || { echo "BENCH_BULK_RECORDS: 0 to 1000000" >&2; exit 2; }
in_range "$bulk_runs" 1 10 || { echo "BENCH_BULK_RUNS: 1 to 10" >&2; exit 2; }
in_range "$subscribers" 0 1000 || { echo "BENCH_SUBSCRIBERS: 0 to 1000" >&2; exit 2; }
in_range "$subscriber_connections" 1 1024 || { echo "BENCH_SUBSCRIBER_CONNECTIONS: 1 to 1024" >&2; exit 2; }
in_range "$config" 0 1 || { echo "BENCH_CONFIG: 0 or 1" >&2; exit 2; }
in_range "$config_rounds" 1 10 || { echo "BENCH_CONFIG_ROUNDS: 1 to 10" >&2; exit 2; }
for cpus in "$bulk_cpus" "$server_cpus" "$client_cpus"; do
  [[ -z $cpus || $cpus =~ ^[0-9]+([,-][0-9]+)*$ ]] || { echo "compare_redis: \"$cpus\" is no CPU list such as 0,1" >&2; exit 2; }
done
if ((bulk_records > 0)) && ! command -v taskset >/dev/null; then
  echo "compare_redis: the bulk measure needs taskset" >&2
  exit 2
fi
if [[ -n $baseline && ! -x $baseline ]]; then
  echo "KESTROVA_BENCH_BASELINE: $baseline is not an executable" >&2
  exit 2
fi

# --- the binaries -------------------------------------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
   grep -q '^KESTROVA_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "compare_redis: $build is not a Release tree without sanitizers" >&2
  exit 2
fi
cmake --build "$build" --target kestrova loadgen -j "$jobs" >/dev/null
kestrova=$build/kestrova
loadgen=$build/bench/loadgen
server_pin=()
[[ -z $server_cpus ]] || server_pin=(taskset -c "$server_cpus")
client_pin=()
[[ -z $client_cpus ]] || client_pin=(taskset -c "$client_cpus")

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  echo "compare_redis: installing redis-server and redis-tools"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends redis-server redis-tools
fi

# --- servers ------------------------------------------------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova_compare_XXXXXX")
server_pids=()
follower_pid=

stop_process() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in $follower_pid "${server_pids[@]}"; do stop_process "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port p such that p .. p+count-1 all look free (nothing listening on loopback). Drawn below the
# ephemeral range, where the local end of some outgoing connection could hold a port without listening.
ephemeral_low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
((ephemeral_low > 21024)) || ephemeral_low=32768
free_ports() {
  local count=$1 port i busy
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % (ephemeral_low - 20000 - count)))
    busy=0
    for ((i = 0; i < count; i++)); do
      if listening $((port + i)); then busy=1; break; fi
    done
    ((busy)) || { echo "$port"; return 0; }
  done
  echo "compare_redis: no free loopback ports" >&2
  return 1
}

# Waits up to 30 s for a listener on `port`; fails early when process `pid` ends.
wait_for_port() {
  local port=$1 pid=$2 name=$3 log=$4
  for _ in $(seq 300); do
    listening "$port" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      local status=0
      wait "$pid" || status=$?
      echo "compare_redis: $name ended during start-up (exit status $status):" >&2
      tail -20 "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "compare_redis: $name did not listen on $port within 30 s:" >&2
  tail -20 "$log" >&2
  return 1
}

owner=bench-owner
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
unset_kestrova=()
while IFS='=' read -r name _; do
  [[ $name == KESTROVA_* ]] && unset_kestrova+=(-u "$name")
done < <(env)

# The number of CPUs in a taskset list such as 0,2-3.
cpu_count() {
  local count=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
  done
  echo "$count"
}

declare -A port_of pid_of
# Starts kestrova binary $2 under the name $1 in a base directory of its own. Enough connection permits
# for the idle measure. With a CPU list $3 it runs pinned to those CPUs, with the workers it would start
# on a machine of that many CPUs (it counts the machine's CPUs, not the ones it may run on).
start_kestrova() {
  local name=$1 binary=$2 cpus=${3:-} base=$tmp/$1 port pinning=()
  mkdir -p "$base/.kestrova/settings"
  # A stored token and reporting off: the server never contacts the reports endpoint.
  printf 'bench-token' >"$base/.kestrova/settings/signal_token.qzel"
  port=$(free_ports 3)
  [[ -z $cpus ]] || pinning=(taskset -c "$cpus" env KESTROVA_WORKERS=$((2 * $(cpu_count "$cpus"))))
  env "${unset_kestrova[@]}" KESTROVA_BASE_DIR="$base" KESTROVA_PORT="$port" KESTROVA_REPORTS_ALLOWED=false \
    KESTROVA_PERMITS=4000 KESTROVA_SUPEROWNER="$owner" KESTROVA_PASSWORD="$password" \
    "${pinning[@]}" "$binary" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid_of[$name]=$!
  server_pids+=("$!")
  port_of[$name]=$port
  wait_for_port "$port" "${pid_of[$name]}" "$name" "$tmp/$name.err"
}

kestrovas=(kestrova)
start_kestrova kestrova "$kestrova" "$server_cpus"
if [[ -n $baseline ]]; then
  kestrovas+=(baseline)
  start_kestrova baseline "$baseline" "$server_cpus"
fi

# Starts redis-server under the name $1 with the further arguments, in a directory of its own.
start_redis() {
  local name=$1
  shift
  mkdir -p "$tmp/$name"
  port_of[$name]=$(free_ports 1)
  "${server_pin[@]}" redis-server --bind 127.0.0.1 --port "${port_of[$name]}" --dir "$tmp/$name" --logfile "$tmp/$name.log" \
    --daemonize no "$@" &
  pid_of[$name]=$!
  server_pids+=("$!")
  wait_for_port "${port_of[$name]}" "${pid_of[$name]}" "$name" "$tmp/$name.log"
}
((basic || (data_records > 0 && inmemory))) && start_redis redis --save "" --appendonly no
((data_records > 0 && persistent)) && start_redis redis_aof --save "" --appendonly yes --appendfsync everysec

# The request goes through a private file so the password is not on a command line.
# Sends the line in file $2 to port $1 on loopback and prints the reply line (empty after 30 s of silence).
send_file() {
  local reply=
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  cat "$2" >&3
  read -r -t 30 reply <&3 || true
  exec 3>&-
  printf '%s' "$reply"
}

# The request goes through a private file so the password is not on a command line.
request=$tmp/request.jsonl
(umask 077 && printf '{"raw":["list-owners"],"credentials":["%s","%s"]}\n' "$owner" "$password" >"$request")
if ((basic)); then
  reply=$(send_file "${port_of[kestrova]}" "$request")
  echo "kestrova reply to the measured request: ${reply:0:160}"
fi

# --- measures -----------------------------------------------------------------------------------------
# CPU time of process $1 as two readings in nanoseconds: the sum over its live threads' scheduler
# statistics (nanosecond resolution; 0 where the kernel keeps none), and the process's user + system time
# from /proc/PID/stat (clock ticks), which also holds the time of threads that have ended.
ticks_per_s=$(getconf CLK_TCK)
cpu_ns() {
  local threads=0
  [[ -r /proc/$1/schedstat ]] && threads=$(cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }')
  printf '%s %s' "$threads" "$(awk -v hz="$ticks_per_s" '{ sub(/^.*\) /, ""); printf "%.0f", ($12 + $13) * 1e9 / hz }' "/proc/$1/stat")"
}
# Nanoseconds of CPU between readings $1 and $2 of cpu_ns: the threads' sum, unless the process's own time
# grew by more than two clock ticks beyond it. Then threads ended in between (the storage engine's I/O
# threads end when idle) and took their time out of the sum, so the process's time, exact to a tick, holds.
cpu_elapsed_ns() {
  awk -v before="$1" -v after="$2" -v tick=$((1000000000 / ticks_per_s)) 'BEGIN {
    split(before, b, " "); split(after, a, " ")
    threads = a[1] - b[1]; process = a[2] - b[2]
    printf "%.0f", (process - threads > 2 * tick ? process : threads)
  }'
}
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
field() { awk -F': ' -v name="$1" '$1 == name { print $2 }'; }
# Microseconds of CPU per request from a nanosecond difference and a request count.
per_request_us() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", (n > 0 ? t / 1e3 / n : 0) }'; }

# Sets `target`, loadgen's request arguments for server $1.
target_args() {
  if [[ $1 == redis ]]; then target=(--line "GET k"); else target=(--file "$request"); fi
}

count_settling=0
# One timed loadgen run against server $1 with the further loadgen arguments; sets `result` to the
# columns req/s, p50, p99, server CPU time per request and errors, or to the reason it failed (and
# returns 1); `last_out` keeps loadgen's report. With `count_settling` set the CPU time runs on until the
# server has settled.
last_total=0
run_loadgen() {
  local name=$1 before after out total
  shift
  before=$(cpu_ns "${pid_of[$name]}")
  # Room for a run's last request to wait as long as loadgen lets it.
  if ! out=$(timeout $((seconds + 660)) "${client_pin[@]}" "$loadgen" --port "${port_of[$name]}" --requests 10000000 \
               --seconds "$seconds" --warmup 20 "$@" 2>"$tmp/loadgen.err"); then
    result=" failed: $(head -1 "$tmp/loadgen.err")"
    return 1
  fi
  # Work the requests left queued (the indexer's) is counted when asked: until the server settles.
  ((count_settling)) && settle "$name"
  after=$(cpu_ns "${pid_of[$name]}")
  last_out=$out
  total=$(($(field requests <<<"$out") + 20 * $(field connections <<<"$out")))
  last_total=$total
  result=$(printf '%12s %10s %10s %11s %7s' "$(field requests_per_s <<<"$out")" "$(field p50_us <<<"$out")" \
    "$(field p99_us <<<"$out")" "$(per_request_us $(cpu_elapsed_ns "$before" "$after") "$total")" "$(field errors <<<"$out")")
}

rows=()
# One loadgen run against server $1 with $2 connections and pipeline depth $3; appends a table row.
# An earlier build may not serve pipelined requests: its row tells so and the run goes on.
measure_loadgen() {
  local name=$1 c=$2 depth=$3 target
  target_args "$name"
  run_loadgen "$name" --connections "$c" --pipeline "$depth" "${target[@]}" || true
  rows+=("$(printf '%11s %6s %-16s %s' "$c" "$depth" "$name (loadgen)" "$result")")
}

measure_redis_benchmark() {
  local c=$1 depth=$2 before after out rps p50 p99
  before=$(cpu_ns "${pid_of[redis]}")
  out=$(timeout 120 "${client_pin[@]}" redis-benchmark -h 127.0.0.1 -p "${port_of[redis]}" -c "$c" -n "$redis_requests" -t get \
          -P "$depth" --csv)
  after=$(cpu_ns "${pid_of[redis]}")
  # --csv: "GET","rps","avg_ms","min_ms","p50_ms","p95_ms","p99_ms","max_ms"
  read -r rps p50 p99 < <(awk -F'","' '/^"GET"/ { print $2, $5 * 1000, $7 * 1000 }' <<<"$out")
  rows+=("$(printf '%11s %6s %-16s %12s %10s %10s %11s %7s' "$c" "$depth" "redis-benchmark" "$rps" "$p50" "$p99" \
    "$(per_request_us $(cpu_elapsed_ns "$before" "$after") "$redis_requests")" "-")")
}

header() {
  printf '%11s %6s %-16s %12s %10s %10s %11s %7s\n' connections depth server "req/s" "p50 us" "p99 us" \
    "CPU us/req" errors
}

lockstep_rows=()
pipelined_rows=()
if ((basic)); then
  for c in $connections; do
    for name in "${kestrovas[@]}" redis; do measure_loadgen "$name" "$c" 1; done
    measure_redis_benchmark "$c" 1
  done
  lockstep_rows=("${rows[@]}")

  rows=()
  if ((pipeline > 0)); then
    for name in "${kestrovas[@]}" redis; do measure_loadgen "$name" "$pipeline_connections" "$pipeline"; done
    measure_redis_benchmark "$pipeline_connections" "$pipeline"
  fi
  pipelined_rows=("${rows[@]}")
fi

# CPU per second of server $1 over BENCH_IDLE_SECONDS, in milliseconds.
idle_cpu_ms() {
  local before after
  before=$(cpu_ns "${pid_of[$1]}")
  sleep "$idle_seconds"
  after=$(cpu_ns "${pid_of[$1]}")
  awk -v t=$(cpu_elapsed_ns "$before" "$after") -v s="$idle_seconds" 'BEGIN { printf "%.2f", t / 1e6 / s }'
}

idle_rows=()
# The idle measure of server $1; appends a table row, or a row saying why it could not be taken.
measure_idle() {
  local name=$1 alone rss_before rss_after with_connections held=$tmp/held.out holder target
  sleep 2  # connections of the previous run are closed and forgotten first
  alone=$(idle_cpu_ms "$name")
  rss_before=$(rss_kib "${pid_of[$name]}")
  target_args "$name"
  : >"$held"
  # One request per connection, so each has served a request, then every connection stays open and idle.
  "${client_pin[@]}" "$loadgen" --port "${port_of[$name]}" --connections "$idle_connections" --warmup 1 --requests 1 \
    --seconds 30 --hold $((idle_seconds + 5)) "${target[@]}" >"$held" 2>&1 &
  holder=$!
  for _ in $(seq 300); do
    grep -q '^holding$' "$held" && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^holding$' "$held"; then
    stop_process "$holder"
    idle_rows+=("$(printf '%-10s  failed: the idle connections did not open: %s' "$name" "$(head -1 "$held")")")
    return 0
  fi
  sleep 1
  rss_after=$(rss_kib "${pid_of[$name]}")
  with_connections=$(idle_cpu_ms "$name")
  if ! wait "$holder"; then
    idle_rows+=("$(printf '%-10s  failed: loadgen holding the connections: %s' "$name" "$(head -1 "$held")")")
    return 0
  fi
  idle_rows+=("$(printf '%-10s %22s %30s %32s' "$name" "$alone" \
    "$(awk -v a="$rss_after" -v b="$rss_before" -v n="$idle_connections" 'BEGIN { printf "%.1f", (a - b) * 1000 / n / 1024 }')" \
    "$with_connections")")
}
if ((basic && idle_connections > 0)); then
  for name in "${kestrovas[@]}" redis; do measure_idle "$name"; done
fi

# --- data commands ------------------------------------------------------------------------------------
# Records are 300-byte JSON values: a distinct "id", a "group" that ten records share (so an equality
# lookup on it matches 10 records) and padding. Kestrova indexes every field of an in-memory record.
groups=$((data_records / 10))
# Without the data tables the bulk values alone set the count.
((groups > 0)) || groups=$((bulk_records / 10))
((groups > 0)) || groups=1
record_template='{"id":"{n}","group":"{n%'$groups'}","pad":"'$(printf '%251s' '' | tr ' ' x)'"}'

json_escape() {
  local text=${1//\\/\\\\}
  printf '%s' "${text//\"/\\\"}"
}
# A data request of the superowner on store s, one line: command $1 on keyspace $2, "value" $3,
# "search_criteria" $4 (both JSON-escaped here), "key" $5 when given, "bulk_values" holding the contents
# of file $6 (the array's elements, already JSON) when given, "bulk_keys_values" holding those of file $7
# (the object's members, already JSON) when given, and "limit_output" stopping at $8 when given. With
# `request_class` persistent the request goes to store p, where the persistent keyspaces are.
request_class=inmemory
store_request() {
  local command=$1 keyspace=$2 value=${3:-} criteria=${4:-} key=${5:-} bulk=${6:-} pairs=${7:-} stop=${8:-}
  local store=s flag=false limit='{}'
  [[ $request_class == persistent ]] && store=p flag=true
  [[ -z $stop ]] || limit='{"start":0,"stop":'$stop'}'
  printf '{"username":"%s","password":"%s","store":"%s","keyspace":"%s","persistent":%s,"distributed":false,' \
    "$owner" "$password" "$store" "$keyspace" "$flag"
  printf '"limit_output":%s,"command":"%s","expire":0,"value":"%s","search_criteria":"%s",' \
    "$limit" "$command" "$(json_escape "$value")" "$(json_escape "$criteria")"
  [[ -z $key ]] || printf '"key":"%s",' "$key"
  printf '"bulk_values":['
  [[ -z $bulk ]] || cat "$bulk"
  printf '],"bulk_keys":[],"bulk_keys_values":{'
  [[ -z $pairs ]] || cat "$pairs"
  printf '},"with_pointers":false,"key_included":false,"volumes":[],'
  printf '"latest_volume":false,"pointers_metadata":false}\n'
}

# Runs the administration command $2... on kestrova $1 as the superowner; fails unless it succeeds.
admin() {
  local name=$1 file=$tmp/admin.jsonl reply words
  shift
  words=$(printf '"%s",' "$@")
  printf '{"raw":[%s],"credentials":["%s","%s"]}\n' "${words%,}" "$owner" "$password" >"$file"
  reply=$(send_file "${port_of[$name]}" "$file")
  [[ $reply == '{"status":true'* ]] && return 0
  echo "compare_redis: $name refused \"$*\": ${reply:0:200}" >&2
  return 1
}
# Store s with the in-memory keyspaces $2... on kestrova $1, kept out of semantic search as the persistent
# ones below are.
make_keyspaces() {
  local name=$1 keyspace
  shift
  admin "$name" create-store store s || return 1
  for keyspace in "$@"; do
    admin "$name" create-keyspace store s keyspace "$keyspace" persistent n distributed n semantic off || return 1
  done
}

# Store p with the persistent keyspaces $2... on kestrova $1 (BENCH_PERSISTENT_CACHE MiB of cache each, no
# compression), kept out of semantic search: a new keyspace is enrolled by default, and embedding every record with the
# model would be measured in place of the data path that Redis is compared with.
make_persistent_keyspaces() {
  local name=$1 keyspace
  shift
  admin "$name" create-store store p || return 1
  for keyspace in "$@"; do
    admin "$name" create-keyspace store p keyspace "$keyspace" persistent y distributed n \
      cache "$persistent_cache" compression n semantic off || return 1
  done
}

# The items kestrova $1 holds queued for its indexer (all index queues, from "queue-depths"); empty when
# the reply tells none.
index_queued() {
  local file=$tmp/depths.jsonl reply
  printf '{"raw":["queue-depths"],"credentials":["%s","%s"]}\n' "$owner" "$password" >"$file"
  reply=$(send_file "${port_of[$1]}" "$file" 2>/dev/null) || return 0
  { grep -o '"index":{[^}]*}' <<<"$reply" || true; } | { grep -o ':[0-9]*' || true; } | tr -d : |
    awk '{ s += $1 } END { if (NR) print s }'
}

# Waits until server $1 has used less than 20 ms of CPU in a second, at most two minutes; a kestrova has
# also settled when its index queues are empty and it used less than 100 ms in the second. An indexer
# turn keeps a CPU busy, while what a persistent keyspace leaves running after a large fill, the storage
# engine cleaning the segments the writes left behind, takes 20 to 40 ms a second for minutes and is not
# the queued work this waits for.
settle() {
  local before used queued
  for _ in $(seq 120); do
    before=$(cpu_ns "${pid_of[$1]}")
    sleep 1
    used=$(cpu_elapsed_ns "$before" "$(cpu_ns "${pid_of[$1]}")")
    ((used < 20000000)) && return 0
    [[ $1 == redis* ]] && continue
    ((used < 100000000)) || continue
    queued=$(index_queued "$1")
    [[ $queued == 0 ]] && return 0
  done
  # Still busy after two minutes: the measures go on beside the rest of the work (and a caller under
  # `set -e` does not end the run).
  queued=
  [[ $1 == redis* ]] || queued=$(index_queued "$1")
  echo "compare_redis: $1 still busy after two minutes (items in its index queues: ${queued:-not known})" >&2
  return 0
}

declare -A fill_rate fill_seconds memory_of
# Writes the data_records records, numbered from 0, into server $1 through template file $2 at 64
# connections (or pipelined with `fill_pipeline` set: BENCH_PIPELINE requests at a time on
# BENCH_PIPELINE_CONNECTIONS connections), keeping the keys the replies return in file $3 when given;
# notes the rate and wall time of the fill and the resident memory it added (after the server settled)
# in KiB.
fill_pipeline=0
fill() {
  local name=$1 template=$2 keys=${3:-} rss_before out save=() shape=(--connections 64) started
  [[ -z $keys ]] || save=(--payloads "$keys")
  ((fill_pipeline == 0)) || shape=(--connections "$pipeline_connections" --pipeline "$pipeline")
  settle "$name"
  rss_before=$(rss_kib "${pid_of[$name]}")
  started=$(date +%s.%N)
  if ! out=$(timeout 1200 "${client_pin[@]}" "$loadgen" --port "${port_of[$name]}" "${shape[@]}" --requests "$data_records" \
               --seconds 600 --timeout 300 --template "$template" "${save[@]}" 2>"$tmp/loadgen.err"); then
    echo "compare_redis: filling $name failed: $(head -1 "$tmp/loadgen.err")" >&2
    return 1
  fi
  if [[ $(field requests <<<"$out") != "$data_records" || $(field errors <<<"$out") != 0 ]]; then
    echo "compare_redis: filling $name stored $(field requests <<<"$out") records with $(field errors <<<"$out") refused" >&2
    return 1
  fi
  fill_seconds[$name]=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  settle "$name"
  memory_of[$name]=$(($(rss_kib "${pid_of[$name]}") - rss_before))
  fill_rate[$name]=$(field requests_per_s <<<"$out")
}

data_rows=()
memory_rows=()
lag_rows=()
data_servers=()
# A stalled request shows in p99 instead of ending its connection.
data_timeout=(--timeout 300)
if ((data_records > 0)); then
  # Redis keeps its records under "k:<n>" (the filled set) and "w:<n>" (the measured inserts).
  printf "SET k:{n} '%s'\n" "$record_template" >"$tmp/redis_fill.tpl"
  printf "SET w:{n} '%s'\n" "$record_template" >"$tmp/redis_insert.tpl"
  printf 'GET {key}\n' >"$tmp/redis_get.tpl"
  awk -v n="$data_records" 'BEGIN { for (i = 0; i < n; i++) printf "k:%010d\n", i }' >"$tmp/redis.keys"
fi
if ((data_records > 0 && inmemory)); then
  store_request insert_value k "$record_template" >"$tmp/kestrova_fill.tpl"
  store_request insert_value w "$record_template" >"$tmp/kestrova_insert.tpl"
  store_request get_value k "" "" "{key}" >"$tmp/kestrova_get.tpl"
  store_request lookup_keys k "" '{"group":"{n%'$groups'}"}' >"$tmp/kestrova_lookup.tpl"
  store_request lookup_keys w "" '{"id":"{n}"}' >"$tmp/kestrova_probe.tpl"

  for name in "${kestrovas[@]}" redis; do
    if [[ $name == redis ]]; then
      fill redis "$tmp/redis_fill.tpl" || continue
    else
      make_keyspaces "$name" k w && fill "$name" "$tmp/kestrova_fill.tpl" "$tmp/$name.keys" || continue
    fi
    data_servers+=("$name")
    memory_rows+=("$(printf '%-10s %10s %14s %20s %16s' "$name" "$data_records" \
      "$(awk -v k="${memory_of[$name]}" 'BEGIN { printf "%.0f", k / 1024 }')" \
      "$(awk -v k="${memory_of[$name]}" -v n="$data_records" 'BEGIN { printf "%.0f", k / 1024 * 1e6 / n }')" \
      "${fill_rate[$name]}")")
  done

  # What the measured requests get: one read and one lookup of a group, as a check of the set-up.
  for name in "${data_servers[@]}"; do
    [[ $name == redis ]] && continue
    store_request get_value k "" "" "$(head -1 "$tmp/$name.keys")" >"$tmp/check.jsonl"
    reply=$(send_file "${port_of[$name]}" "$tmp/check.jsonl")
    echo "$name get_value reply: ${reply:0:160}"
    store_request lookup_keys k "" '{"group":"0000000007"}' >"$tmp/check.jsonl"
    reply=$(send_file "${port_of[$name]}" "$tmp/check.jsonl")
    echo "$name lookup_keys reply ($(grep -o '"[0-9]*"' <<<"$reply" | wc -l) keys): ${reply:0:160}"
  done

  # One row of the data table: command $1, connections $2, server $3, the columns in `result`.
  data_row() { data_rows+=("$(printf '%-13s %11s %-10s %s' "$1" "$2" "$3" "$result")"); }
  count_settling=1
  run=0
  for round in $(seq "$data_rounds"); do
    for c in $connections; do
      # Each run numbers its records past every earlier run's (10,000,000 requests and warm-ups at most).
      first=$((run * 10100000))
      run=$((run + 1))
      for name in "${data_servers[@]}"; do
        if [[ $name == redis ]]; then
          run_loadgen redis "${data_timeout[@]}" --connections "$c" --template "$tmp/redis_insert.tpl" --first "$first" || true
          data_row SET "$c" redis
        else
          run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$tmp/kestrova_insert.tpl" --first "$first" || true
          data_row insert_value "$c" "$name"
        fi
      done
    done
  done
  declare -A pipelined_rate
  if ((pipeline > 0)); then
    pipelined=(--connections "$pipeline_connections" --pipeline "$pipeline")
    first=$((run * 10100000))
    run=$((run + 1))
    for name in "${data_servers[@]}"; do
      if [[ $name == redis ]]; then
        run_loadgen redis "${data_timeout[@]}" "${pipelined[@]}" --template "$tmp/redis_insert.tpl" --first "$first" || true
        data_row "SET P$pipeline" "$pipeline_connections" redis
      else
        run_loadgen "$name" "${data_timeout[@]}" "${pipelined[@]}" --template "$tmp/kestrova_insert.tpl" --first "$first" &&
          pipelined_rate[$name]=$(field requests_per_s <<<"$last_out") || true
        data_row "insert P$pipeline" "$pipeline_connections" "$name"
      fi
    done
    # Index lag at half the pipelined rate and unpaced; the probe's lookups are not in the rate.
    for name in "${data_servers[@]}"; do
      [[ $name == redis || -z ${pipelined_rate[$name]:-} ]] && continue
      half=$(awk -v r="${pipelined_rate[$name]}" 'BEGIN { printf "%.0f", r / 2 }')
      for rate in "$half" 0; do
        first=$((run * 10100000))
        run=$((run + 1))
        if run_loadgen "$name" "${data_timeout[@]}" "${pipelined[@]}" --template "$tmp/kestrova_insert.tpl" \
             --first "$first" --rate "$rate" --probe "$tmp/kestrova_probe.tpl"; then
          lag_rows+=("$(printf '%-10s %12s %12s %10s %10s %10s %8s %7s' "$name" "$( ((rate)) && echo "$rate" || echo max)" \
            "$(field requests_per_s <<<"$last_out")" "$(field lag_p50_ms <<<"$last_out")" \
            "$(field lag_p99_ms <<<"$last_out")" "$(field lag_max_ms <<<"$last_out")" \
            "$(field probe_samples <<<"$last_out")" "$(field probe_missed <<<"$last_out")")")
        else
          lag_rows+=("$(printf '%-10s %12s %s' "$name" "$rate" "$result")")
        fi
      done
    done
  fi
  count_settling=0
  for round in $(seq "$data_rounds"); do
    for c in $connections; do
      for name in "${data_servers[@]}"; do
        if [[ $name == redis ]]; then
          run_loadgen redis "${data_timeout[@]}" --connections "$c" --template "$tmp/redis_get.tpl" --keys "$tmp/redis.keys" || true
          data_row GET "$c" redis
        else
          run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$tmp/kestrova_get.tpl" --keys "$tmp/$name.keys" || true
          data_row get_value "$c" "$name"
        fi
      done
    done
  done
  for c in $connections; do
    for name in "${data_servers[@]}"; do
      [[ $name == redis ]] && continue
      run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$tmp/kestrova_lookup.tpl" || true
      data_row lookup_keys "$c" "$name"
    done
  done
fi

# --- configuration commands beside the data path ------------------------------------------------------
config_rows=()
if ((config && data_records > 0)) && [[ " ${data_servers[*]} " == *" kestrova "* ]]; then
  (umask 077 && printf '{"raw":["node-info"],"credentials":["%s","%s"]}\n' "$owner" "$password" >"$tmp/node_info.jsonl")
  (umask 077 && cat "$tmp/node_info.jsonl" && printf '{"raw":["queue-depths"],"credentials":["%s","%s"]}\n' \
    "$owner" "$password") >"$tmp/config_loop.jsonl"
  config_row() { config_rows+=("$(printf '%-44s %s' "$1" "$result")"); }
  get_value_16=(--timeout 300 --connections 16 --template "$tmp/kestrova_get.tpl" --keys "$tmp/kestrova.keys")
  run_loadgen kestrova --connections 1 --file "$tmp/node_info.jsonl" || true
  config_row "node-info, 1 connection, idle server"
  # get_value at 16 connections while one connection loops over the lines of file $1 at full speed; adds
  # the rows "get_value, 16 conn., beside $2" and $3 (the loop's own figures).
  beside_loop() {
    local looper out
    # The loop runs a little longer than the measured run on both sides, so it covers all of it.
    timeout $((seconds + 60)) "${client_pin[@]}" "$loadgen" --port "${port_of[kestrova]}" --connections 1 --requests 10000000 \
      --seconds $((seconds + 2)) --file "$1" >"$tmp/loop.out" 2>&1 &
    looper=$!
    sleep 1
    run_loadgen kestrova "${get_value_16[@]}" || true
    config_row "get_value, 16 conn., beside $2"
    wait "$looper" || true
    out=$(cat "$tmp/loop.out")
    result=$(printf '%12s %10s %10s %11s %7s' "$(field requests_per_s <<<"$out")" "$(field p50_us <<<"$out")" \
      "$(field p99_us <<<"$out")" "-" "$(field errors <<<"$out")")
    config_row "$3"
  }
  for round in $(seq "$config_rounds"); do
    run_loadgen kestrova "${get_value_16[@]}" || true
    config_row "get_value, 16 connections, alone"
    beside_loop "$tmp/config_loop.jsonl" "the config loop" "the loop: node-info + queue-depths, 1 conn."
    beside_loop "$request" "a list-owners loop" "the peer loop: list-owners, 1 conn."
  done
fi

# Opens $3 subscription sessions on kestrova $1 following its persistent keyspace p/$2 and waits until each
# has started. One loadgen --follow process holds them all and reads everything they are sent, in one
# thread pinned to the client CPUs like the inserting loadgen: subscribers are clients and take none of
# the server's CPUs (a reader process per session, scheduled anywhere, took CPU from the server).
follow_keyspace() {
  local name=$1 keyspace=$2 count=$3
  (umask 077 && printf '{"subscribe":true,"store":"p","keyspace":"%s","username":"%s","password":"%s"}\n' \
     "$keyspace" "$owner" "$password" >"$tmp/subscribe.jsonl")
  "${client_pin[@]}" "$loadgen" --port $((port_of[$name] + 1)) --follow "$count" --file "$tmp/subscribe.jsonl" \
    --seconds 600 --timeout 30 >"$tmp/follow.out" 2>"$tmp/follow.err" &
  follower_pid=$!
  for _ in $(seq 600); do
    grep -q '^following$' "$tmp/follow.out" && return 0
    kill -0 "$follower_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "compare_redis: the subscribers did not start: $(head -1 "$tmp/follow.err")" >&2
  stop_followers
  return 1
}
# Stops the follower process; sets `followed` to what its sessions received: the fewest and the most
# change lines on one session.
stop_followers() {
  followed=
  [[ -n $follower_pid ]] || return 0
  stop_process "$follower_pid"
  follower_pid=
  followed="$(field lines_fewest <"$tmp/follow.out") $(field lines_most <"$tmp/follow.out")"
}

# --- persistent records -------------------------------------------------------------------------------
persistent_rows=()
persistent_fill_rows=()
subscriber_notes=()
if ((data_records > 0 && persistent)); then
  request_class=persistent
  store_request insert_value pk "$record_template" >"$tmp/persistent_fill.tpl"
  store_request insert_value pw "$record_template" >"$tmp/persistent_insert.tpl"
  store_request get_value pk "" "" "{key}" >"$tmp/persistent_get.tpl"
  request_class=inmemory
  fill_pipeline=1
  persistent_servers=()
  for name in "${kestrovas[@]}" redis_aof; do
    if [[ $name == redis_aof ]]; then
      fill redis_aof "$tmp/redis_fill.tpl" || continue
      disk=$(du -sb "$tmp/redis_aof" | cut -f1)
    else
      make_persistent_keyspaces "$name" pk pw && fill "$name" "$tmp/persistent_fill.tpl" "$tmp/$name.pkeys" || continue
      disk=$(du -sb "$tmp/$name/.kestrova/data/p/pk" "$tmp/$name/.kestrova/data/p/pk__index__" |
               awk '{ s += $1 } END { print s }')
    fi
    persistent_servers+=("$name")
    persistent_fill_rows+=("$(printf '%-10s %10s %12s %14s %18s' "$name" "$data_records" "${fill_seconds[$name]}" \
      "${fill_rate[$name]}" "$(awk -v b="$disk" -v n="$data_records" 'BEGIN { printf "%.0f", b / 1048576 * 1e6 / n }')")")
  done
  fill_pipeline=0

  persistent_row() { persistent_rows+=("$(printf '%-13s %11s %-10s %s' "$1" "$2" "$3" "$result")"); }
  # Writes are counted until the server settles, as the in-memory inserts are: the index work they queued
  # is part of their cost.
  count_settling=1
  run=0
  for round in $(seq "$data_rounds"); do
    for c in $connections; do
      first=$((run * 10100000))
      run=$((run + 1))
      for name in "${persistent_servers[@]}"; do
        if [[ $name == redis_aof ]]; then
          run_loadgen redis_aof "${data_timeout[@]}" --connections "$c" --template "$tmp/redis_insert.tpl" \
            --first "$first" || true
          persistent_row SET "$c" redis_aof
        else
          run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$tmp/persistent_insert.tpl" \
            --first "$first" || true
          persistent_row insert_value "$c" "$name"
        fi
      done
    done
  done
  # At each connection count, requests on the filled records: Redis's template $1 (row $2) beside
  # kestrova's template $3 (row $4), each drawing keys from its own list. Each connection count numbers
  # its requests past every earlier run's, as the inserts do: an update run that repeated an earlier
  # run's numbers would write the values already stored, and kestrova answers those without writing.
  compare_keyed() {
    local c name first
    for c in $connections; do
      first=$((run * 10100000))
      run=$((run + 1))
      for name in "${persistent_servers[@]}"; do
        if [[ $name == redis_aof ]]; then
          run_loadgen redis_aof "${data_timeout[@]}" --connections "$c" --template "$1" --keys "$tmp/redis.keys" \
            --first "$first" || true
          persistent_row "$2" "$c" redis_aof
        else
          run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$3" --keys "$tmp/$name.pkeys" \
            --first "$first" || true
          persistent_row "$4" "$c" "$name"
        fi
      done
    done
  }
  count_settling=0
  compare_keyed "$tmp/redis_get.tpl" GET "$tmp/persistent_get.tpl" get_value

  # One field of a filled record changes: "id", which the value index holds, becomes "u<n>".
  request_class=persistent
  store_request update_value pk '{"id":"u{n}"}' "" "{key}" >"$tmp/persistent_update.tpl"
  store_request lookup_keys pk "" '{"group":"{n%'$groups'}"}' >"$tmp/persistent_lookup.tpl"
  request_class=inmemory
  printf 'HSET h{key} id u{n}\n' >"$tmp/redis_hset.tpl"
  count_settling=1
  for round in $(seq "$data_rounds"); do
    compare_keyed "$tmp/redis_hset.tpl" HSET "$tmp/persistent_update.tpl" update_value
  done
  count_settling=0
  for c in $connections; do
    for name in "${persistent_servers[@]}"; do
      [[ $name == redis_aof ]] && continue
      settle "$name"
      run_loadgen "$name" "${data_timeout[@]}" --connections "$c" --template "$tmp/persistent_lookup.tpl" || true
      persistent_row lookup_keys "$c" "$name"
    done
  done

  # Inserts with and without subscribers following the keyspace, one run each in every round, numbered
  # past the measured inserts above.
  if ((subscribers > 0)); then
    for round in $(seq "$data_rounds"); do for name in "${persistent_servers[@]}"; do
      [[ $name == redis_aof ]] && continue
      settle "$name"
      run_loadgen "$name" "${data_timeout[@]}" --connections "$subscriber_connections" \
        --template "$tmp/persistent_insert.tpl" --first $((run * 10100000)) || true
      persistent_row insert_value "$subscriber_connections" "$name"
      follow_keyspace "$name" pw "$subscribers" || continue
      follower_before=$(cpu_ns "$follower_pid")
      run_loadgen "$name" "${data_timeout[@]}" --connections "$subscriber_connections" \
        --template "$tmp/persistent_insert.tpl" --first $(((run + 1) * 10100000)) || true
      persistent_row "insert+${subscribers}sub" "$subscriber_connections" "$name"
      follower_cpu=$(cpu_elapsed_ns "$follower_before" "$(cpu_ns "$follower_pid")")
      sleep 1  # the last held changes reach the subscribers
      stop_followers
      read -r fewest most <<<"$followed"
      subscriber_notes+=("$(printf '%-10s %8s inserts, change lines per session %s to %s, subscriber client CPU %s us per insert' \
        "$name" "$last_total" "${fewest:-?}" "${most:-?}" "$(per_request_us "$follower_cpu" "$last_total")")")
    done; run=$((run + 2)); done
  fi
fi

# --- bulk insert --------------------------------------------------------------------------------------
bulk_rows=()
if ((bulk_records > 0)); then
  start_kestrova bulk "$kestrova" "$bulk_cpus"
  # The values as elements of a JSON array of strings, numbered like the records above.
  # The record goes through the environment: awk would read the escapes of a -v assignment.
  record=$(json_escape "$record_template") awk -v n="$bulk_records" -v groups="$groups" 'BEGIN {
    split(ENVIRON["record"], parts, /\{n(%[0-9]+)?\}/)
    for (i = 0; i < n; i++) {
      printf "%s\"%s%010d%s%010d%s\"", (i ? "," : ""), parts[1], i, parts[2], i % groups, parts[3]
    }
  }' >"$tmp/bulk.values"
  # Sends the request in file $4 once to the settled bulk server and appends its row: label $1, run $2,
  # values $3, and the keyspace's length after it when file $5 holds a "get_len" request (else "-").
  bulk_request_row() {
    local before after out len=-
    # The index work the previous request left queued would otherwise share the two CPUs with this one.
    settle bulk
    before=$(cpu_ns "${pid_of[bulk]}")
    if ! out=$(timeout 700 "${client_pin[@]}" "$loadgen" --port "${port_of[bulk]}" --connections 1 --requests 1 \
                 --seconds 600 --timeout 300 --file "$4" 2>"$tmp/loadgen.err"); then
      bulk_rows+=("$(printf '%-10s %4s  failed: %s' "$1" "$2" "$(head -1 "$tmp/loadgen.err")")")
      return
    fi
    after=$(cpu_ns "${pid_of[bulk]}")
    [[ -z ${5:-} ]] || len=$(send_file "${port_of[bulk]}" "$5" | grep -o '"len":[0-9]*' | cut -d: -f2)
    bulk_rows+=("$(printf '%-10s %4s %10s %12s %12s %7s %16s' "$1" "$2" "$3" \
      "$(awk -v us="$(field p50_us <<<"$out")" 'BEGIN { printf "%.3f", us / 1e6 }')" \
      "$(awk -v ns=$(cpu_elapsed_ns "$before" "$after") 'BEGIN { printf "%.3f", ns / 1e9 }')" "$(field errors <<<"$out")" \
      "${len:-?}")")
  }
  # Runs the bulk inserts into keyspace $1 of the requests' class $2 and appends their rows.
  measure_bulk() {
    local keyspace=$1 run
    request_class=$2
    store_request insert_bulk "$keyspace" "" "" "" "$tmp/bulk.values" >"$tmp/bulk.jsonl"
    store_request get_len "$keyspace" >"$tmp/get_len.jsonl"
    request_class=inmemory
    for run in $(seq "$bulk_runs"); do
      bulk_request_row "$2" "$run" "$bulk_records" "$tmp/bulk.jsonl" "$tmp/get_len.jsonl"
    done
  }
  # One "update_bulk" giving each record of persistent keyspace $1 a new value (its "id" becomes "U<n>").
  measure_bulk_update() {
    local keyspace=$1
    request_class=persistent
    store_request get_keys "$keyspace" "" "" "" "" "" "$bulk_records" >"$tmp/bulk_keys.jsonl"
    send_file "${port_of[bulk]}" "$tmp/bulk_keys.jsonl" | grep -o '"[0-9]*"' >"$tmp/bulk.keys" || true
    record=$(json_escape "$record_template") awk -v groups="$groups" 'BEGIN {
      split(ENVIRON["record"], parts, /\{n(%[0-9]+)?\}/)
    } {
      printf "%s%s:\"%sU%010d%s%010d%s\"", (NR > 1 ? "," : ""), $0, parts[1], NR, parts[2], NR % groups, parts[3]
    }' "$tmp/bulk.keys" >"$tmp/bulk.pairs"
    store_request update_bulk "$keyspace" "" "" "" "" "$tmp/bulk.pairs" >"$tmp/bulk_update.jsonl"
    request_class=inmemory
    bulk_request_row update "1" "$(wc -l <"$tmp/bulk.keys")" "$tmp/bulk_update.jsonl"
  }
  if ((inmemory)); then
    make_keyspaces bulk b && measure_bulk b inmemory
  fi
  if ((persistent)); then
    make_persistent_keyspaces bulk pb && measure_bulk pb persistent && measure_bulk_update pb
  fi
fi

echo
if ((${#lockstep_rows[@]} > 0)); then
  echo "lockstep (one request in flight per connection)"
  header
  printf '%s\n' "${lockstep_rows[@]}"
fi
if ((${#pipelined_rows[@]} > 0)); then
  echo
  echo "pipelined ($pipeline requests written together per connection)"
  header
  printf '%s\n' "${pipelined_rows[@]}"
fi
if ((${#idle_rows[@]} > 0)); then
  echo
  echo "idle ($idle_connections connections, each after one request)"
  printf '%-10s %22s %30s %32s\n' server "CPU ms/s, no conn." "RSS MiB per 1000 idle conn." "CPU ms/s with idle connections"
  printf '%s\n' "${idle_rows[@]}"
fi
if ((basic)); then
  echo
  echo "loadgen: ${seconds} s per run, 20 warm-up requests per connection; redis-benchmark: GET, $redis_requests requests per run"
  echo "kestrova: list-owners as the superowner; redis: GET k (a missing key) through loadgen and redis-benchmark"
fi
if ((${#data_rows[@]} > 0)); then
  echo
  echo "data commands over $data_records records of 300-byte JSON values, lockstep, ${seconds} s per run"
  printf '%-13s %11s %-10s %12s %10s %10s %11s %7s\n' command connections server "req/s" "p50 us" "p99 us" \
    "CPU us/req" errors
  printf '%s\n' "${data_rows[@]}"
  echo "insert_value / SET k:<n>: new records in a keyspace of their own, CPU counted until the server settled"
  echo "(the index work included); P$pipeline: $pipeline requests written together; get_value / GET: keys of the filled"
  echo "set, scattered; lookup_keys: {\"group\":\"<n mod $groups>\"}, 10 matches"
fi
if ((${#lag_rows[@]} > 0)); then
  echo
  echo "index lag: inserts $pipeline at a time on $pipeline_connections connections, paced to half the pipelined rate, then unpaced"
  printf '%-10s %12s %12s %10s %10s %10s %8s %7s\n' server "paced req/s" "req/s" "lag p50 ms" "lag p99 ms" "lag max ms" \
    samples missed
  printf '%s\n' "${lag_rows[@]}"
  echo "lag: from an insert's reply until lookup_keys on its \"id\" finds it, the latest acknowledged insert sampled every 10 ms"
fi
if ((${#memory_rows[@]} > 0)); then
  echo
  echo "memory of the filled records (resident memory added by the fill, after the server settled)"
  printf '%-10s %10s %14s %20s %16s\n' server records "RSS MiB added" "MiB per 1M records" "fill req/s (64)"
  printf '%s\n' "${memory_rows[@]}"
fi
if ((${#config_rows[@]} > 0)); then
  echo
  echo "configuration commands beside the data path ($config_rounds rounds, ${seconds} s per run)"
  printf '%-44s %12s %10s %10s %11s %7s\n' run "req/s" "p50 us" "p99 us" "CPU us/req" errors
  printf '%s\n' "${config_rows[@]}"
  echo "CPU per get_value request beside a loop includes the loop's own server time"
fi
if ((${#persistent_fill_rows[@]} > 0)); then
  echo
  echo "persistent records: $data_records 300-byte JSON values, pipelined fill ($pipeline at a time on $pipeline_connections connections)"
  printf '%-10s %10s %12s %14s %18s\n' server records "fill seconds" "fill req/s" "disk MiB per 1M"
  printf '%s\n' "${persistent_fill_rows[@]}"
  echo "kestrova disk: the keyspace's data and index databases; redis_aof: its directory (append-only log)"
fi
if ((${#persistent_rows[@]} > 0)); then
  echo
  echo "persistent data commands, lockstep, ${seconds} s per run (kestrova: ${persistent_cache} MiB of cache per keyspace;"
  echo "redis_aof: appendonly yes, appendfsync everysec)"
  printf '%-13s %11s %-10s %12s %10s %10s %11s %7s\n' command connections server "req/s" "p50 us" "p99 us" \
    "CPU us/req" errors
  printf '%s\n' "${persistent_rows[@]}"
  echo "update_value: {\"id\":\"u<n>\"} on a filled record / HSET hk:<n> id u<n>; lookup_keys: {\"group\":...}, 10"
  echo "matches; insert+${subscribers}sub: inserts while $subscribers subscription sessions follow the keyspace,"
  echo "all held by one loadgen --follow process on the client CPUs that reads every change line"
  ((${#subscriber_notes[@]} == 0)) || printf '%s\n' "${subscriber_notes[@]}"
fi
if ((${#bulk_rows[@]} > 0)); then
  echo
  echo "bulk insert: one insert_bulk request, server on CPUs $bulk_cpus with $((2 * $(cpu_count "$bulk_cpus"))) workers"
  printf '%-10s %4s %10s %12s %12s %7s %16s\n' keyspace run values "seconds" "server CPU s" errors "records after"
  printf '%s\n' "${bulk_rows[@]}"
fi
echo
echo "errors: kestrova replies with \"status\":false; load: $(uptime | sed 's/.*load average/load average/')"
