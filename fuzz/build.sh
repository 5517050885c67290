#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + fuzzer) into build-fuzz/ and,
# given a time, runs each for that many seconds on a copy of its seed corpus.
#   fuzz/build.sh          build only
#   fuzz/build.sh 60       build, then run each target for 60 s
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DQT_NO_KEYWORDS -Isrc/formats $(pkg-config --cflags Qt6Core Qt6Xml))
libs=($(pkg-config --libs Qt6Core Qt6Xml))
formats=(src/formats/{Conversions,XmlDocument,StateFile,VersionManifest}.cpp)
for target in manifest manifest_tree statefile; do
    clang++ "${flags[@]}" "fuzz/fuzz_$target.cpp" "${formats[@]}" "${libs[@]}" -o "$out/fuzz_$target"
done
# Boost 1.74's chunk parser asserts on a final chunk whose end arrives a byte at a time, a
# path that is sound without the assertion (and the launcher is built without them).
clang++ "${flags[@]}" -DBOOST_DISABLE_ASSERTS -Isrc/net fuzz/fuzz_framing.cpp src/net/HttpResponseFraming.cpp "${libs[@]}" \
    -o "$out/fuzz_framing"
seconds=${1:-}
[ -n "$seconds" ] || exit 0
for target in manifest manifest_tree statefile framing; do
    corpus="$out/corpus-$target"
    mkdir -p "$corpus"
    seeds=${target/statefile/state}
    cp -n fuzz/corpus/${seeds%_tree}/* "$corpus/" 2>/dev/null || true
    echo "fuzz_$target for $seconds s"
    "$out/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 "$corpus" 2>&1 | tail -3
done
