# What the shell benchmarks of the real server share, sourced after `build` (the Release build tree) and
# `server_cpus` (a taskset list) are set: a temporary directory `tmp` with the server's base directory
# below it, a free loopback `port`, a superowner `owner` with a random `password`, and start_server /
# stop_server for a kestrova pinned to `server_cpus` (its output appended to $tmp/server.out, its PID in
# `pid`). Every exit stops the server and removes the directory.

tmp=$(mktemp -d)
pid=
stop_server() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  stop_server
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for _ in $(seq 100); do
  candidate=$((22000 + RANDOM % 8000))
  listening "$candidate" || { port=$candidate; break; }
done
[[ -n $port ]] || { echo "no free loopback port" >&2; exit 1; }

owner=bench-owner
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p "$tmp/base/.kestrova/settings"
printf 'bench-token' >"$tmp/base/.kestrova/settings/signal_token.qzel"

start_server() {
  env KESTROVA_BASE_DIR="$tmp/base" KESTROVA_PORT="$port" KESTROVA_REPORTS_ALLOWED=false KESTROVA_PERMITS=4000 \
    KESTROVA_SUPEROWNER="$owner" KESTROVA_PASSWORD="$password" taskset -c "$server_cpus" "$build/kestrova" \
    >>"$tmp/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do listening "$port" && break; sleep 0.1; done
  listening "$port" || { echo "the server did not listen" >&2; tail "$tmp/server.out" >&2; exit 1; }
}
