#!/usr/bin/env bash
# The sustained insert rate of a default keyspace: a new in-memory keyspace is enrolled in semantic search
# with the default model, so once the embedding queue is full every "insert_value" waits for the embedder
# and the write rate is the embedding rate. Starts a Release kestrova pinned to BENCH_SERVER_CPUS in a
# temporary base directory, creates a keyspace, fills the queue with BENCH_FILL pipelined inserts of
# 300-byte JSON records ({"id","name","pad"}), then measures "insert_value" at BENCH_CONNECTIONS
# connections for BENCH_SECONDS: inserts per second and the server's CPU time per insert (every thread,
# /proc/PID/stat). Stops the server and removes the directory on every exit. Traffic: loopback only.
#
# Settings (environment): KESTROVA_BENCH_BUILD  Release build tree with kestrova and bench/loadgen
#                                               (default build/release; not built here)
#                         BENCH_SERVER_CPUS     taskset list of the server (default 2-9)
#                         BENCH_CLIENT_CPUS     taskset list of loadgen (default 10-13)
#                         BENCH_FILL            pipelined inserts before the measure (default 60000, above
#                                               the queue's 50,000 tasks)
#                         BENCH_CONNECTIONS     connections of the measure (default 16)
#                         BENCH_SECONDS         length of the measure (default 30, at most 600)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BENCH_BUILD:-$root/build/release}
server_cpus=${BENCH_SERVER_CPUS:-2-9}
client_cpus=${BENCH_CLIENT_CPUS:-10-13}
fill=${BENCH_FILL:-60000}
connections=${BENCH_CONNECTIONS:-16}
seconds=${BENCH_SECONDS:-30}
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 1 && seconds <= 600)) || { echo "BENCH_SECONDS: 1 to 600" >&2; exit 2; }
[[ $fill =~ ^[0-9]+$ ]] && ((fill <= 1000000)) || { echo "BENCH_FILL: 0 to 1000000" >&2; exit 2; }
[[ -x $build/kestrova && -x $build/bench/loadgen ]] || { echo "build $build first (kestrova, loadgen)" >&2; exit 2; }

# shellcheck source=support/server.bash
source "$root/bench/support/server.bash"
start_server

loadgen() { taskset -c "$client_cpus" "$build/bench/loadgen" --port "$port" "$@"; }
field() { awk -F': ' -v name="$1" '$1 == name { print $2 }'; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$pid/stat"; }
raw() { loadgen --requests 1 --line "{\"raw\":[$1],\"credentials\":[\"$owner\",\"$password\"]}" >/dev/null; }
raw '"create-store","store","bench"'
raw '"create-keyspace","store","bench","keyspace","records","persistent","n","distributed","n"'

pad=$(printf 'x%.0s' $(seq 240))
value="{\\\"id\\\":\\\"{n}\\\",\\\"name\\\":\\\"user-{n}\\\",\\\"pad\\\":\\\"$pad\\\"}"
printf '%s\n' "{\"command\":\"insert_value\",\"value\":\"$value\",\"username\":\"$owner\",\"password\":\"$password\",\"store\":\"bench\",\"keyspace\":\"records\",\"persistent\":false,\"distributed\":false,\"limit_output\":{},\"expire\":0,\"bulk_values\":[],\"bulk_keys\":[],\"bulk_keys_values\":{},\"search_criteria\":\"\",\"with_pointers\":false,\"key_included\":false,\"volumes\":[],\"latest_volume\":false,\"pointers_metadata\":false}" \
  >"$tmp/insert.tpl"

started=$(date +%s.%N)
loadgen --template "$tmp/insert.tpl" --connections 16 --pipeline 64 --requests "$fill" --seconds 600 --timeout 600 \
  >"$tmp/fill.out"
echo "fill: $fill inserts in $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

before=$(cpu_s)
out=$(loadgen --template "$tmp/insert.tpl" --first "$fill" --connections "$connections" --requests 10000000 \
  --seconds "$seconds" --timeout 120)
after=$(cpu_s)
inserts=$(field requests <<<"$out")
echo "sustained: $(field requests_per_s <<<"$out") inserts/s at $connections connections," \
  "$(awk -v a="$before" -v b="$after" -v n="$inserts" 'BEGIN { printf "%.2f", (n ? (b - a) * 1e3 / n : 0) }') ms server CPU" \
  "per insert, p50 $(field p50_us <<<"$out") us; load average $(cut -d' ' -f1-3 /proc/loadavg)"
