#!/usr/bin/env bash
# zox-bench-report, which scripts/bench runs over the benchmarks' JSON: the
# median of repetitions stands for a run, a benchmark's own minimum where it
# computes one, a single run counts when there is no median, a NaN in the spread rows does not lose the file, a benchmark
# error or a missing benchmark is told on its goal's line and makes the
# status 1, and each goal says whether it holds.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"

report="${ZOX_BUILD_DIR:-build/release}/bench/zox-bench-report"
[[ -x "$report" ]] || skip "zox-bench-report is built with the benchmarks only"
work=$(mktemp -d /tmp/zox-bench-report.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/runner.json" <<'JSON'
{"context": {}, "benchmarks": [
 {"name": "BM_RunnerTrue/iterations:500_mean", "run_name": "BM_RunnerTrue/iterations:500", "run_type": "aggregate",
  "aggregate_name": "mean", "real_time": 900, "time_unit": "us"},
 {"name": "BM_RunnerTrue/iterations:500_median", "run_name": "BM_RunnerTrue/iterations:500", "run_type": "aggregate",
  "aggregate_name": "median", "real_time": 1100, "time_unit": "us"},
 {"name": "BM_RunnerTrue/iterations:500_cv", "run_name": "BM_RunnerTrue/iterations:500", "run_type": "aggregate",
  "aggregate_name": "cv", "real_time": 0.1, "time_unit": "us", "allocations": NaN},
 {"name": "BM_BareSpawnTrue/iterations:500_median", "run_name": "BM_BareSpawnTrue/iterations:500",
  "run_type": "aggregate", "aggregate_name": "median", "real_time": 1, "time_unit": "ms"},
 {"name": "BM_ZoxTextWidth/0", "run_name": "BM_ZoxTextWidth/0", "run_type": "iteration", "real_time": 5000,
  "time_unit": "ns"},
 {"name": "BM_Memchr/0", "run_name": "BM_Memchr/0", "run_type": "iteration", "real_time": 2, "time_unit": "us"}
]}
JSON
cat >"$work/render.json" <<'JSON'
{"context": {}, "benchmarks": [
 {"name": "BM_RenderFrame/welcome/80x24/rgb", "run_name": "BM_RenderFrame/welcome/80x24/rgb",
  "run_type": "iteration", "error_occurred": true,
  "error_message": "screens differ after the first frame: (1,1) text or width"},
 {"name": "BM_RenderFrame/progress/80x24/rgb_median", "run_name": "BM_RenderFrame/progress/80x24/rgb",
  "run_type": "aggregate", "aggregate_name": "median", "real_time": 90, "time_unit": "us",
  "zox_tick_bytes": 76, "nc_tick_bytes": 70, "full_bytes_ratio": 1.5, "render_allocations": 0}
]}
JSON
cat >"$work/raw-copy.json" <<'JSON'
{"context": {}, "benchmarks": [
 {"name": "BM_RawCopyPairs/iterations:1/real_time_median", "run_name": "BM_RawCopyPairs/iterations:1/real_time",
  "run_type": "aggregate", "aggregate_name": "median", "real_time": 6000, "time_unit": "ms",
  "guarded_ms": 3000, "dd_ms": 1000, "pair_ratio": 1.03},
 {"name": "BM_RawCopyPairs/iterations:1/real_time_min", "run_name": "BM_RawCopyPairs/iterations:1/real_time",
  "run_type": "aggregate", "aggregate_name": "min", "real_time": 4000, "time_unit": "ms",
  "guarded_ms": 1030, "dd_ms": 700, "pair_ratio": 0.9}
]}
JSON

status=0
out=$("$report" "$work" 2>&1) || status=$?
squeezed=$(tr -s ' ' <<<"$out")

check_contains "the median stands for the run" "command runner vs bare posix_spawn 1.10x goal <= 1.3x holds" "$squeezed"
check_contains "a counter of the median row stands for it" \
  "raw copy 1 GiB loop to loop vs bare dd 1.030x goal <= 1.05x holds" "$squeezed"
check_contains "single runs count" "ASCII text width vs memchr, 256 KB 2.50x goal <= 2.0x missed" "$squeezed"
check_contains "an error refuses the figures" "renderer vs ncurses: same screens 1 of 2 agree goal all agree missed" "$squeezed"
check_contains "the first refusal is named" \
  "first refusal: BM_RenderFrame/welcome/80x24/rgb: screens differ after the first frame: (1,1) text or width" "$squeezed"
check_contains "rows with figures still count" "renderer vs ncurses: progress tick 76 B vs 70 B goal <= ncurses + 26 B holds" "$squeezed"
check_contains "a missing benchmark is told" "log enqueue, writer blocked: drop path benchmark missing goal < 1000 ns NO FIGURE" "$squeezed"
check "a missing figure makes the status 1" 1 "$status"
[[ "$out" != *"cannot read"* ]] || check "every file is read" "" "$out"
finish
