#!/usr/bin/env bash
# "semantic_upsert_vectors" through the real server, request parsing included: a persistent keyspace
# enrolled with an external 384-dimension profile, BENCH_REQUESTS requests of 1,000 client vectors each
# (Gaussian clusters, as embeddings lie) for records that exist, sent over BENCH_CONNECTIONS connections,
# one request in flight on each. Reports vectors stored per second and the server's CPU time per vector
# (every thread, /proc/PID/stat), then stops the server (reporting the saved graph's size), or kills it
# with BENCH_KILL=1 (the graph then is the one last saved while it ran), starts it again and reports how
# long the restore of those vectors took (from the start to "reload complete" in its log) and what the
# restore did with the saved graph. Starts a Release kestrova pinned to BENCH_SERVER_CPUS in a temporary base directory; the client
# (python3) runs on BENCH_CLIENT_CPUS. Stops the server and removes the directory on every exit. Traffic:
# loopback only.
#
# Settings (environment): KESTROVA_BENCH_BUILD  Release build tree with kestrova (default build/release;
#                                               not built here)
#                         BENCH_SERVER_CPUS     taskset list of the server (default 2-9)
#                         BENCH_CLIENT_CPUS     taskset list of the client (default 10-13)
#                         BENCH_REQUESTS        requests of 1,000 vectors (default 30, at most 200)
#                         BENCH_CONNECTIONS     connections (default 2, at most 16)
#                         BENCH_KILL            1: kill -9 after the upserts instead of a clean stop
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_BENCH_BUILD:-$root/build/release}
server_cpus=${BENCH_SERVER_CPUS:-2-9}
client_cpus=${BENCH_CLIENT_CPUS:-10-13}
requests=${BENCH_REQUESTS:-30}
connections=${BENCH_CONNECTIONS:-2}
kill_it=${BENCH_KILL:-0}
[[ $requests =~ ^[0-9]+$ ]] && ((requests >= 1 && requests <= 200)) || { echo "BENCH_REQUESTS: 1 to 200" >&2; exit 2; }
[[ $connections =~ ^[0-9]+$ ]] && ((connections >= 1 && connections <= 16)) || { echo "BENCH_CONNECTIONS: 1 to 16" >&2; exit 2; }
[[ -x $build/kestrova ]] || { echo "build $build first (kestrova)" >&2; exit 2; }

# shellcheck source=support/server.bash
source "$root/bench/support/server.bash"

start_server
out=$(taskset -c "$client_cpus" python3 - "$port" "$owner" "$password" "$requests" "$connections" "$pid" <<'PY'
import json, math, os, random, socket, sys, threading, time

port, owner, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
requests, connections, server_pid = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
per_request, dims = 1000, 384
count = requests * per_request

class Client:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.reader = self.sock.makefile("rb")
    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")
    def reply(self):
        return json.loads(self.reader.readline())
    def call(self, line):
        self.send(line)
        return self.reply()

def raw(client, *tokens):
    reply = client.call(json.dumps({"raw": list(tokens), "credentials": [owner, password]}))
    if not reply["status"]:
        sys.exit("%s: %s" % (tokens[0], reply))

def store_line(command, **fields):
    line = {"command": command, "store": "bench", "keyspace": "vectors", "username": owner, "password": password,
            "persistent": True, "distributed": False, "limit_output": {}, "expire": 0, "value": "", "bulk_values": [],
            "bulk_keys": [], "bulk_keys_values": {}, "search_criteria": "", "with_pointers": False,
            "key_included": False, "volumes": [], "latest_volume": False, "pointers_metadata": False}
    line.update(fields)
    return json.dumps(line)

admin = Client()
raw(admin, "create-store", "store", "bench")
raw(admin, "create-keyspace", "store", "bench", "keyspace", "vectors", "persistent", "y", "distributed", "n",
    "cache", "256", "compression", "n")
raw(admin, "disable-semantic-search", "store", "bench", "keyspace", "vectors")
raw(admin, "enable-semantic-search", "store", "bench", "keyspace", "vectors", "source", "external", "dimensions",
    str(dims), "embedding-space", "bench")

# The records, pipelined in windows of 500.
keys = []
for first in range(0, count, 500):
    batch = range(first, min(count, first + 500))
    for i in batch:
        admin.send(store_line("insert_value", value=json.dumps({"n": i})))
    for i in batch:
        reply = admin.reply()
        if not reply["status"]:
            sys.exit("insert: %s" % reply)
        keys.append(reply["payload"])

# Clustered unit vectors, a hundred to a cluster.
rng = random.Random(11)
def unit(values):
    norm = math.sqrt(sum(x * x for x in values))
    return [x / norm for x in values]
centres = [unit([rng.gauss(0, 1) for _ in range(dims)]) for _ in range(max(count // 100, 1))]
lines = []
for first in range(0, count, per_request):
    vectors = {}
    for i in range(first, first + per_request):
        centre = centres[i % len(centres)]
        vectors[keys[i]] = ["%.6g" % x for x in unit([c + rng.gauss(0, 0.04) for c in centre])]
    body = ",".join('"%s":[%s]' % (key, ",".join(vector)) for key, vector in vectors.items())
    lines.append(store_line("semantic_upsert_vectors", semantic_vectors={}).replace(
        '"semantic_vectors": {}', '"semantic_vectors":{%s}' % body))

def server_cpu_s():
    with open("/proc/%d/stat" % server_pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

failures = []
def run(share):
    client = Client()
    for line in share:
        reply = client.call(line)
        if not reply["status"]:
            failures.append(reply)
cpu_before = server_cpu_s()
start = time.monotonic()
threads = [threading.Thread(target=run, args=(lines[c::connections],)) for c in range(connections)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
wall = time.monotonic() - start
cpu = server_cpu_s() - cpu_before
if failures:
    sys.exit("upsert: %s" % failures[0])
print("vectors %d wall %.3f cpu %.3f line %d" % (count, wall, cpu, len(lines[0])))
PY
)
read -r _ vectors _ wall _ cpu _ line <<<"$out"
echo "upserts: $vectors vectors in $wall s at $connections connections:" \
  "$(awk -v n="$vectors" -v w="$wall" 'BEGIN { printf "%.0f", n / w }') vectors/s," \
  "$(awk -v c="$cpu" -v n="$vectors" 'BEGIN { printf "%.3f", c * 1e3 / n }') ms server CPU per vector" \
  "(request line $line bytes)"

if [[ $kill_it == 1 ]]; then
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  pid=
  how="killed"
else
  stop_server
  how="stopped"
fi
graph=$(find "$tmp/base" -name vectors.graph -print -quit)
echo "$how; saved graph: $(stat -c %s "$graph" 2>/dev/null || echo 0) bytes for $vectors vectors" \
  "($(grep -c "semantic: saved the graph" "$tmp/base/.kestrova/logs/"* 2>/dev/null | awk -F: '{ s += $NF } END { print s + 0 }') saves)"
started=$(date +%s.%N)
start_server
for _ in $(seq 1200); do
  [[ $(grep -c "reload complete" "$tmp/base/.kestrova/logs/"* 2>/dev/null | awk -F: '{ s += $NF } END { print s + 0 }') -ge 2 ]] && break
  sleep 0.05
done
echo "restart: $vectors vectors restored $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s" \
  "after the start; $(grep -ho "semantic reload bench/vectors: saved graph [^—]*" "$tmp/base/.kestrova/logs/"* | tail -n 1 || true);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
