#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/*_fuzz.cpp with clang++ and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [name-filter]
# A target lists what it needs in its first lines:
#   // fuzz-sources: src/a/a.cpp src/common/text.cpp
#   // fuzz-libs: -lutf8proc -lfmt
# Binaries and corpora live in $FUZZ_BUILD (default build-fuzz/); seeds in fuzz/<name>_seeds/
# are used when present. Exits non-zero when a build fails or a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
filter=${2:-}
out=${FUZZ_BUILD:-build-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"

shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in fuzz/" >&2
  exit 1
fi

status=0
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  sources=$(sed -n 's|^// fuzz-sources:||p' "$src" | head -1)
  libs=$(sed -n 's|^// fuzz-libs:||p' "$src" | head -1)
  echo "== $name: building"
  # shellcheck disable=SC2086  # the lists are meant to split into words
  if ! "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -Isrc "$src" $sources $libs -o "$out/$name"; then
    echo "== $name: build failed" >&2
    status=1
    continue
  fi
  corpus="$out/${name}_corpus"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/${name}_seeds" ] && dirs+=("fuzz/${name}_seeds")
  echo "== $name: running ${secs}s"
  if ! "$out/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/${name}-" -print_final_stats=1 "${dirs[@]}"; then
    echo "== $name: FAILED (artifacts in $out/${name}-*)" >&2
    status=1
  fi
done
exit $status
