#!/usr/bin/env bash
# Measures a Release kestrova with bench/loadgen next to redis-server with redis-benchmark (GET, no
# pipelining) at the same connection counts, on loopback only, and prints one table. Starts both servers
# in a temporary directory and stops them, and removes the directory, on every exit.
#
# Settings (environment): KESTROVA_BENCH_BUILD  Release build tree (default build/release; configured and
#                                               built here: targets kestrova and loadgen)
#                         BENCH_SECONDS         time per kestrova run (default 5, at most 60)
#                         BENCH_REDIS_REQUESTS  requests per redis-benchmark run (default 200000)
#                         BENCH_CONNECTIONS     connection counts (default "1 16 64")
#                         BENCH_JOBS            build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BENCH_BUILD:-$root/build/release}
seconds=${BENCH_SECONDS:-5}
redis_requests=${BENCH_REDIS_REQUESTS:-200000}
connections=${BENCH_CONNECTIONS:-"1 16 64"}
jobs=${BENCH_JOBS:-2}

[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 1 && seconds <= 60)) || { echo "BENCH_SECONDS: 1 to 60" >&2; exit 2; }
[[ $redis_requests =~ ^[0-9]+$ ]] && ((redis_requests >= 1 && redis_requests <= 10000000)) ||
  { echo "BENCH_REDIS_REQUESTS: 1 to 10000000" >&2; exit 2; }
for c in $connections; do
  [[ $c =~ ^[0-9]+$ ]] && ((c >= 1 && c <= 1024)) || { echo "BENCH_CONNECTIONS: counts from 1 to 1024" >&2; exit 2; }
done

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
kestrova_pid=
redis_pid=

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
  stop_process "$kestrova_pid"
  stop_process "$redis_pid"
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
base=$tmp/kestrova
mkdir -p "$base/.kestrova/settings" "$tmp/redis"
# A stored token and reporting off: the server never contacts the reports endpoint.
printf 'bench-token' >"$base/.kestrova/settings/signal_token.qzel"

kestrova_port=$(free_ports 3)
unset_kestrova=()
while IFS='=' read -r name _; do
  [[ $name == KESTROVA_* ]] && unset_kestrova+=(-u "$name")
done < <(env)
env "${unset_kestrova[@]}" KESTROVA_BASE_DIR="$base" KESTROVA_PORT="$kestrova_port" KESTROVA_REPORTS_ALLOWED=false \
  KESTROVA_SUPEROWNER="$owner" KESTROVA_PASSWORD="$password" \
  "$kestrova" >"$tmp/kestrova.out" 2>"$tmp/kestrova.err" &
kestrova_pid=$!
wait_for_port "$kestrova_port" "$kestrova_pid" kestrova "$tmp/kestrova.err"

redis_port=$(free_ports 1)
redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no --dir "$tmp/redis" \
  --logfile "$tmp/redis.log" --daemonize no &
redis_pid=$!
wait_for_port "$redis_port" "$redis_pid" redis-server "$tmp/redis.log"

# The request goes through a private file so the password is not on a command line.
request=$tmp/request.jsonl
(umask 077 && printf '{"raw":["list-owners"],"credentials":["%s","%s"]}\n' "$owner" "$password" >"$request")
exec 3<>"/dev/tcp/127.0.0.1/$kestrova_port"
cat "$request" >&3
reply=
read -r -t 5 reply <&3 || true
exec 3>&-
echo "kestrova reply to the measured request: ${reply:0:160}"

# --- runs ---------------------------------------------------------------------------------------------
field() { awk -F': ' -v name="$1" '$1 == name { print $2 }'; }
rows=()
for c in $connections; do
  if ! k=$(timeout $((seconds + 60)) "$loadgen" --port "$kestrova_port" --connections "$c" --requests 10000000 \
             --seconds "$seconds" --warmup 20 --file "$request"); then
    echo "compare_redis: loadgen failed at $c connections:" >&2
    echo "$k" >&2
    exit 1
  fi
  r=$(timeout 120 redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$c" -n "$redis_requests" -t get -P 1 --csv)
  # --csv: "GET","rps","avg_ms","min_ms","p50_ms","p95_ms","p99_ms","max_ms"
  read -r redis_rps redis_p50 redis_p99 < <(awk -F'","' '/^"GET"/ { print $2, $5 * 1000, $7 * 1000 }' <<<"$r")
  k_rps=$(field requests_per_s <<<"$k")
  rows+=("$(printf '%11s %15s %12s %7s %14s %14s %11s %11s %8s' "$c" "$k_rps" "$redis_rps" \
    "$(awk -v a="$k_rps" -v b="$redis_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "$(field p50_us <<<"$k")" "$(field p99_us <<<"$k")" "$redis_p50" "$redis_p99" "$(field errors <<<"$k")")")
done

echo
printf '%11s %15s %12s %7s %14s %14s %11s %11s %8s\n' connections "kestrova req/s" "redis req/s" ratio \
  "kestrova p50us" "kestrova p99us" "redis p50us" "redis p99us" errors
printf '%s\n' "${rows[@]}"
echo
echo "kestrova: ${seconds} s per run (lockstep, 20 warm-up requests per connection); redis-benchmark: GET -P 1, $redis_requests requests per run"
echo "errors: kestrova replies with \"status\":false; load: $(uptime | sed 's/.*load average/load average/')"
