#!/usr/bin/env bash
# Fuzz campaigns and their rate: builds the fuzz targets with libFuzzer (clang, ASan+UBSan) in
# build/fuzz and runs each one, niced, for SECONDS from a copy of its saved corpus, then prints one
# line per target with its executions and executions per second. A finding stops the script with the
# target's output and the input that caused it in build/fuzz/campaigns/TARGET.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 s; every target)
#
# Needs clang with libFuzzer (scripts/setup.sh installs it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/fuzz"
SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(ec_channel_fuzz ec_answers_fuzz touch_answers_fuzz tarn_receive_fuzz
                                      platform_i2c_fuzz)

# Longest input per target: the channel's operations need few transactions; a member's entry paths a
# few hundred; the others as their corpora.
max_len() {
  case "$1" in
    ec_channel_fuzz) echo 256 ;;
    ec_answers_fuzz) echo 1024 ;;
    *) echo 8192 ;;
  esac
}

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found; run scripts/setup.sh" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOST_FUZZ=ON \
  >"$ROOT/build/fuzz-configure.log" 2>&1 || { cat "$ROOT/build/fuzz-configure.log"; exit 1; }
nice -n 10 ninja -C "$BUILD" "${TARGETS[@]}" >/dev/null

for target in "${TARGETS[@]}"; do
  corpus_name=${target%_fuzz}
  work="$BUILD/campaigns/$target"
  rm -rf "$work" && mkdir -p "$work/corpus"
  cp -r "$ROOT/host/fuzz/corpus/$corpus_name/." "$work/corpus/"
  binary=$(find "$BUILD/host/fuzz" -maxdepth 1 -name "$target" -type f)
  if ! (cd "$work" && nice -n 10 "$binary" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
        -max_len="$(max_len "$target")" corpus >"$work/output.log" 2>&1); then
    tail -n 40 "$work/output.log"
    echo "fuzz: $target found a fault; the input is in $work" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/output.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/output.log")
  printf '%-20s %12s executions in %s s, %8s per second\n' "$target" "$runs" "$SECONDS_EACH" "$rate"
done
