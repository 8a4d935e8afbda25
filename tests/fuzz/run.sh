#!/bin/sh
# Builds the libFuzzer targets with g++ (AddressSanitizer, UndefinedBehaviorSanitizer and comparison
# tracing for libFuzzer's value profile) against Debian's libclang-rt-14-dev, and runs each for a bounded
# time: run.sh [seconds per target, default 60] [target ...] (default: every target: root_item timestamp
# manifest request). Not part of the test suite; crash inputs land in build/fuzz/crashes.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
out="$top/build/fuzz"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets="${*:-root_item timestamp manifest request}"
if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libclang-rt-14-dev
fi
fuzzer_lib=$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
mkdir -p "$out/root_item_corpus" "$out/timestamp_corpus" "$out/manifest_corpus" "$out/request_corpus" "$out/crashes"
flags="-std=c++23 -O1 -g -I$top -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-cmp"
common="$top/kestrova_external_utils/errors/custom_error.cpp $top/kestrova_external_utils/errors/debug_escape_table.cpp \
  $top/kestrova_external_utils/functions/utf8.cpp $top/kestrova_external_utils/logging/log.cpp $top/kestrova_external_utils/keys/key.cpp"
g++ $flags -o "$out/root_item_fuzz" "$top/tests/fuzz/root_item_fuzz.cpp" "$top"/src/root_item/*.cpp $common \
  "$fuzzer_lib" -lfmt -lstdc++ -lpthread
g++ $flags -o "$out/timestamp_fuzz" "$top/tests/fuzz/timestamp_fuzz.cpp" "$top"/src/time_parser/*.cpp \
  "$top/kestrova_external_utils/timestamps_static/timestamps.cpp" $common "$fuzzer_lib" -lpcre2-8 -lfmt -lstdc++ -lpthread
json="$top"/kestrova_external_utils/json/*.cpp
g++ $flags -o "$out/manifest_fuzz" "$top/tests/fuzz/manifest_fuzz.cpp" "$top"/kestrova_external_utils/governance/*.cpp \
  $json $common "$fuzzer_lib" -lyaml-cpp -lfmt -lstdc++ -lpthread
# The raw request readers consult the process settings (the engine cache), which bring the machine id
# and the settings-file layer with them.
settings="$top/kestrova_external_utils/static_values_global/static_values_global.cpp \
  $top/kestrova_external_utils/functions/environment.cpp $top/kestrova_external_utils/functions/functions.cpp \
  $top/kestrova_external_utils/functions/machine_id.cpp $top/kestrova_external_utils/functions/atomic_file.cpp \
  $top/kestrova_external_utils/functions/io_error.cpp $top/kestrova_external_utils/functions/fatal.cpp \
  $top/kestrova_external_utils/traits/fs_operations.cpp $top/kestrova_external_utils/traits/generic.cpp"
g++ $flags -o "$out/request_fuzz" "$top/tests/fuzz/request_fuzz.cpp" $json $common $settings \
  "$top/kestrova_external_utils/protocol/requests.cpp" "$top/kestrova_external_utils/protocol/responses.cpp" \
  "$top"/kestrova_external_utils/governance/*.cpp \
  "$top/src/server/requests/store/structure.cpp" "$top/src/main_server/connection/framing.cpp" \
  "$top/src/main_server/connection/raw_request_ops.cpp" "$top/src/server/requests/sub/structure.cpp" \
  "$top/src/raw_operations/conf_ops/arguments.cpp" "$top/src/raw_operations/governance_ops/arguments.cpp" \
  "$fuzzer_lib" -lyaml-cpp -lfmt -lcrypto -lstdc++ -lpthread
"$out/root_item_fuzz" --write-seeds="$out/root_item_corpus"
# One seed per request line the tests send, from every request family.
n=0
while IFS= read -r line; do
  n=$((n + 1))
  printf '%s\n' "$line" > "$out/request_corpus/seed$n"
done < "$top/tests/fuzz/request_seeds.txt"
for sample in 2024-03-05 "05 Mar 2024" "Mar 05, 2024" "02:30 PM" 14:30:15.250 "2024-03-05 14:30:15.123456Z" \
    2020-W53-5 2024-03-05T14:30:15.123Z; do
  printf '%s' "$sample" > "$out/timestamp_corpus/$(printf '%s' "$sample" | md5sum | cut -c1-12)"
done
printf '%s' '{"version":1,"grants":[{"subject":"a","capability":"manage-schema","scope":{"store":"s","keyspace":"k"},"constraints":{"keyspace_types":["inmemory"],"semantic_models":["m"]}}],"denials":[]}' \
  > "$out/manifest_corpus/json"
printf 'version: 1\ngrants:\n  - &r {subject: a, capability: !manage-access, scope: {store: s, keyspace: ~}}\n  - *r\ndenials: []\n' \
  > "$out/manifest_corpus/yaml"
cd "$out/crashes"
for target in $targets; do
  case "$target" in
    root_item) max_len=4096 ;;
    timestamp) max_len=128 ;;
    manifest | request) max_len=4096 ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  "$out/${target}_fuzz" -max_total_time="$seconds" -use_value_profile=1 -max_len="$max_len" "$out/${target}_corpus"
done
