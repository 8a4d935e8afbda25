#!/usr/bin/env bash
# Measures a Release kestrova next to redis-server on loopback with one client for both: bench/loadgen
# drives kestrova with "list-owners" as the superowner and Redis with the inline line "GET k" (Redis reads
# plain-text commands); redis-benchmark GET is run as Redis's own yardstick. Prints three tables:
#   lockstep   requests/s, p50/p99 and server CPU time per request at each connection count
#   pipelined  the same with BENCH_PIPELINE requests written together (redis-benchmark -P) at
#              BENCH_PIPELINE_CONNECTIONS connections
#   idle       server CPU per second with no connection, resident memory added by 1,000 idle
#              connections, and CPU per second while they stay open
# CPU time is the server process's CPU time (the sum over its threads from /proc/PID/task/*/schedstat)
# over the client's run, divided by the requests of that run, warm-up included. Starts every server in a temporary directory and stops them,
# and removes the directory, on every exit.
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
#                         BENCH_JOBS                 build jobs (default 2)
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
jobs=${BENCH_JOBS:-2}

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
  for pid in "${server_pids[@]}"; do stop_process "$pid"; done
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

declare -A port_of pid_of
# Starts kestrova binary $2 under the name $1 in a base directory of its own. Enough connection permits
# for the idle measure.
start_kestrova() {
  local name=$1 binary=$2 base=$tmp/$1 port
  mkdir -p "$base/.kestrova/settings"
  # A stored token and reporting off: the server never contacts the reports endpoint.
  printf 'bench-token' >"$base/.kestrova/settings/signal_token.qzel"
  port=$(free_ports 3)
  env "${unset_kestrova[@]}" KESTROVA_BASE_DIR="$base" KESTROVA_PORT="$port" KESTROVA_REPORTS_ALLOWED=false \
    KESTROVA_PERMITS=4000 KESTROVA_SUPEROWNER="$owner" KESTROVA_PASSWORD="$password" \
    "$binary" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid_of[$name]=$!
  server_pids+=("$!")
  port_of[$name]=$port
  wait_for_port "$port" "${pid_of[$name]}" "$name" "$tmp/$name.err"
}

kestrovas=(kestrova)
start_kestrova kestrova "$kestrova"
if [[ -n $baseline ]]; then
  kestrovas+=(baseline)
  start_kestrova baseline "$baseline"
fi

mkdir -p "$tmp/redis"
port_of[redis]=$(free_ports 1)
redis-server --bind 127.0.0.1 --port "${port_of[redis]}" --save "" --appendonly no --dir "$tmp/redis" \
  --logfile "$tmp/redis.log" --daemonize no &
pid_of[redis]=$!
server_pids+=("$!")
wait_for_port "${port_of[redis]}" "${pid_of[redis]}" redis-server "$tmp/redis.log"

# The request goes through a private file so the password is not on a command line.
request=$tmp/request.jsonl
(umask 077 && printf '{"raw":["list-owners"],"credentials":["%s","%s"]}\n' "$owner" "$password" >"$request")
exec 3<>"/dev/tcp/127.0.0.1/${port_of[kestrova]}"
cat "$request" >&3
reply=
read -r -t 5 reply <&3 || true
exec 3>&-
echo "kestrova reply to the measured request: ${reply:0:160}"

# --- measures -----------------------------------------------------------------------------------------
# CPU time of process $1 in nanoseconds: the sum over its threads' scheduler statistics where the kernel
# keeps them (nanosecond resolution), else user + system time from /proc/PID/stat (clock ticks).
ticks_per_s=$(getconf CLK_TCK)
cpu_ns() {
  if [[ -r /proc/$1/schedstat ]]; then
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
  else
    awk -v hz="$ticks_per_s" '{ sub(/^.*\) /, ""); printf "%.0f", ($12 + $13) * 1e9 / hz }' "/proc/$1/stat"
  fi
}
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
field() { awk -F': ' -v name="$1" '$1 == name { print $2 }'; }
# Microseconds of CPU per request from a nanosecond difference and a request count.
per_request_us() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", (n > 0 ? t / 1e3 / n : 0) }'; }

# Sets `target`, loadgen's request arguments for server $1.
target_args() {
  if [[ $1 == redis ]]; then target=(--line "GET k"); else target=(--file "$request"); fi
}

rows=()
# One loadgen run against server $1 with $2 connections and pipeline depth $3; appends a table row.
measure_loadgen() {
  local name=$1 c=$2 depth=$3 before after out total target
  target_args "$name"
  before=$(cpu_ns "${pid_of[$name]}")
  if ! out=$(timeout $((seconds + 60)) "$loadgen" --port "${port_of[$name]}" --connections "$c" --pipeline "$depth" \
               --requests 10000000 --seconds "$seconds" --warmup 20 "${target[@]}" 2>"$tmp/loadgen.err"); then
    # An earlier build may not serve pipelined requests: tell it in the table and go on.
    rows+=("$(printf '%11s %6s %-16s  failed: %s' "$c" "$depth" "$name (loadgen)" "$(head -1 "$tmp/loadgen.err")")")
    return 0
  fi
  after=$(cpu_ns "${pid_of[$name]}")
  total=$(($(field requests <<<"$out") + 20 * c))
  rows+=("$(printf '%11s %6s %-16s %12s %10s %10s %11s %7s' "$c" "$depth" "$name (loadgen)" \
    "$(field requests_per_s <<<"$out")" "$(field p50_us <<<"$out")" "$(field p99_us <<<"$out")" \
    "$(per_request_us $((after - before)) "$total")" "$(field errors <<<"$out")")")
}

measure_redis_benchmark() {
  local c=$1 depth=$2 before after out rps p50 p99
  before=$(cpu_ns "${pid_of[redis]}")
  out=$(timeout 120 redis-benchmark -h 127.0.0.1 -p "${port_of[redis]}" -c "$c" -n "$redis_requests" -t get \
          -P "$depth" --csv)
  after=$(cpu_ns "${pid_of[redis]}")
  # --csv: "GET","rps","avg_ms","min_ms","p50_ms","p95_ms","p99_ms","max_ms"
  read -r rps p50 p99 < <(awk -F'","' '/^"GET"/ { print $2, $5 * 1000, $7 * 1000 }' <<<"$out")
  rows+=("$(printf '%11s %6s %-16s %12s %10s %10s %11s %7s' "$c" "$depth" "redis-benchmark" "$rps" "$p50" "$p99" \
    "$(per_request_us $((after - before)) "$redis_requests")" "-")")
}

header() {
  printf '%11s %6s %-16s %12s %10s %10s %11s %7s\n' connections depth server "req/s" "p50 us" "p99 us" \
    "CPU us/req" errors
}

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

# CPU per second of server $1 over BENCH_IDLE_SECONDS, in milliseconds.
idle_cpu_ms() {
  local before after
  before=$(cpu_ns "${pid_of[$1]}")
  sleep "$idle_seconds"
  after=$(cpu_ns "${pid_of[$1]}")
  awk -v t=$((after - before)) -v s="$idle_seconds" 'BEGIN { printf "%.2f", t / 1e6 / s }'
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
  "$loadgen" --port "${port_of[$name]}" --connections "$idle_connections" --warmup 1 --requests 1 \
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
if ((idle_connections > 0)); then
  for name in "${kestrovas[@]}" redis; do measure_idle "$name"; done
fi

echo
echo "lockstep (one request in flight per connection)"
header
printf '%s\n' "${lockstep_rows[@]}"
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
echo
echo "loadgen: ${seconds} s per run, 20 warm-up requests per connection; redis-benchmark: GET, $redis_requests requests per run"
echo "kestrova: list-owners as the superowner; redis: GET k (a missing key) through loadgen and redis-benchmark"
echo "errors: kestrova replies with \"status\":false; load: $(uptime | sed 's/.*load average/load average/')"
