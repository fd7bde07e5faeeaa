#!/usr/bin/env bash
# zox-bench-report, which scripts/bench runs over the benchmarks' JSON: a
# comparison is made repetition by repetition and printed as the median with
# the lowest and highest, the verdict follows the median and says "noisy"
# when the spread reaches both sides of the goal, a benchmark run once meets
# every repetition of the other side, the library's aggregate rows (a NaN in
# their spread included) neither count nor lose the file, a benchmark error
# or a missing benchmark is told on its goal's line and makes the status 1.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"

report="${ZOX_BUILD_DIR:-build/release}/bench/zox-bench-report"
[[ -x "$report" ]] || skip "zox-bench-report is built with the benchmarks only"
work=$(mktemp -d /tmp/zox-bench-report.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One repetition's row.
rep() { # name index real_time unit [extra JSON fields]
  printf '{"name": "%s", "run_name": "%s", "run_type": "iteration", "repetition_index": %s, "real_time": %s, "time_unit": "%s"%s},\n' \
    "$1" "$1" "$2" "$3" "$4" "${5:+, $5}"
}

{
  echo '{"context": {}, "benchmarks": ['
  rep BM_TimezoneCatalogue/iterations:3 0 1100 us
  rep BM_TimezoneCatalogue/iterations:3 1 900 us
  rep BM_TimezoneCatalogue/iterations:3 2 1200 us
  rep BM_ShellZoneLoop/iterations:3 0 1 ms
  rep BM_ShellZoneLoop/iterations:3 1 1 ms
  rep BM_ShellZoneLoop/iterations:3 2 1 ms
  rep BM_PollEmptyRing 0 3000 ns
  rep BM_PollEmptyRing 1 5000 ns
  rep BM_PollEmptyRing 2 5200 ns
  rep BM_BarePipeRead 0 2 us
  echo ' {"name": "BM_TimezoneCatalogue/iterations:3_median", "run_name": "BM_TimezoneCatalogue/iterations:3",
  "run_type": "aggregate", "aggregate_name": "median", "real_time": 9, "time_unit": "ms"},
 {"name": "BM_TimezoneCatalogue/iterations:3_cv", "run_name": "BM_TimezoneCatalogue/iterations:3",
  "run_type": "aggregate", "aggregate_name": "cv", "real_time": 0.1, "time_unit": "us", "allocations": NaN}'
  echo ']}'
} >"$work/runner.json"
{
  echo '{"context": {}, "benchmarks": ['
  echo ' {"name": "BM_RenderFrame/welcome/80x24/rgb", "run_name": "BM_RenderFrame/welcome/80x24/rgb",
  "run_type": "iteration", "error_occurred": true,
  "error_message": "screens differ after the first frame: (1,1) text or width"},'
  rep BM_RenderFrame/progress/80x24/rgb 0 90 us '"zox_tick_bytes": 76, "nc_tick_bytes": 70, "full_bytes_ratio": 1.5'
  rep BM_RenderFrame/progress/80x24/rgb 1 95 us '"zox_tick_bytes": 76, "nc_tick_bytes": 70, "full_bytes_ratio": 1.5' |
    sed '$ s/,$//'
  echo ']}'
} >"$work/render.json"
{
  echo '{"context": {}, "benchmarks": ['
  rep BM_RawCopyPairs/iterations:1/real_time 0 6000 ms '"guarded_ms": 1030, "dd_ms": 1000'
  rep BM_RawCopyPairs/iterations:1/real_time 1 6000 ms '"guarded_ms": 1010, "dd_ms": 1000'
  rep BM_RawCopyPairs/iterations:1/real_time 2 6000 ms '"guarded_ms": 1040, "dd_ms": 1000' | sed '$ s/,$//'
  echo ']}'
} >"$work/raw-copy.json"

status=0
out=$("$report" "$work" 2>&1) || status=$?
squeezed=$(tr -s ' ' <<<"$out")

check_contains "repetitions are compared pairwise, median first" \
  "time zone catalogue vs a shell loop 1.10x (0.90x to 1.20x) goal <= 2x holds" "$squeezed"
check_contains "a counter of each repetition stands for it" \
  "raw copy 1 GiB loop to loop vs bare dd 1.030x (1.010x to 1.040x) goal <= 1.1x holds" "$squeezed"
check_contains "a spread across the goal is noisy; a single run meets every repetition" \
  "backend poll, empty ring vs empty pipe read 2.50x (1.50x to 2.60x) goal <= 2x missed, noisy" "$squeezed"
check_contains "an error refuses the figures" "renderer vs ncurses: same screens 1 of 2 agree goal all agree missed" \
  "$squeezed"
check_contains "the first refusal is named" \
  "first refusal: BM_RenderFrame/welcome/80x24/rgb: screens differ after the first frame: (1,1) text or width" "$squeezed"
check_contains "rows with figures still count" "renderer vs ncurses: progress tick 76 B vs 70 B goal <= ncurses + 26 B holds" "$squeezed"
check_contains "a missing benchmark is told" "log enqueue, writer blocked: drop path benchmark missing goal < 1000 ns NO FIGURE" "$squeezed"
check "a missing figure makes the status 1" 1 "$status"
[[ "$out" != *"cannot read"* ]] || check "every file is read" "" "$out"
finish
