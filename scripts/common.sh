# Shared by scripts/demo and scripts/test.
set -euo pipefail

ZOX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZOX_ROOT

# Installs whatever scripts/packages.txt lists and the machine lacks.
zox_install_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$ZOX_ROOT/scripts/packages.txt"
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Configures a preset once (again only when its cache is missing) and builds it.
zox_build() {
  local preset=$1
  shift
  if [[ ! -f "$ZOX_ROOT/build/$preset/CMakeCache.txt" ]]; then
    cmake --preset "$preset" -S "$ZOX_ROOT" >/dev/null
  fi
  cmake --build --preset "$preset" "$@"
}

# zox_fuzz_bounded TARGET CORPUS LOG_DIR: runs a libFuzzer target for
# $ZOX_FUZZ_SECONDS (default 10) over a scratch copy of its corpus folder, so
# new finds do not land in the tree. A missing or empty corpus folder fails
# the run, as a crash does; the log is LOG_DIR/<target>.log.
zox_fuzz_bounded() {
  local target=$1 corpus=$2 log_dir=$3
  local name log work rc=0
  name=$(basename "$target")
  log=$log_dir/$name.log
  if [[ ! -d "$corpus" ]] || [[ -z "$(find "$corpus" -type f -print -quit)" ]]; then
    echo "corpus folder missing or empty: $corpus" >"$log"
    echo "$name: FAILED (no corpus at $corpus)"
    return 1
  fi
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  "$target" -max_total_time="${ZOX_FUZZ_SECONDS:-10}" -rss_limit_mb=2048 \
    -artifact_prefix="$log_dir/$name-" "$work" >"$log" 2>&1 || rc=$?
  rm -rf "$work"
  if ((rc != 0)); then
    echo "$name: FAILED (see $log)"
    tail -n 20 "$log"
    return 1
  fi
  echo "$name: ok"
}

# zox_ctest BUILD_DIR LOG [CTEST-ARGS...]: runs ctest in a build with its
# output in LOG and returns ctest's status. A test that fails is run once more
# before it counts: a few real-terminal and bus tests depend on timing that a
# fully loaded machine can upset. Such a test is still a fault to fix, so
# every test that passed only on that second run is named on a line
# "flaky: NAME...". The log keeps the first failure.
zox_ctest() {
  local build_dir=$1 log=$2
  shift 2
  local rc=0
  (cd "$build_dir" && ctest --output-on-failure -j "${ZOX_JOBS:-$(nproc)}" --timeout 600 \
     --repeat until-pass:2 "$@") >"$log" 2>&1 || rc=$?
  local flaky
  flaky=$(zox_flaky_tests "$log")
  [[ -z "$flaky" ]] || echo "flaky: $flaky"
  return "$rc"
}

# zox_flaky_tests LOG: the tests a ctest log shows passing on a repeated run,
# space-separated. ctest numbers a test's first run ("3/9 Test #4: name");
# the repeated run's result line has no such count.
zox_flaky_tests() {
  sed -nE 's/^[[:space:]]+Test[[:space:]]+#[0-9]+: ([^ ]+) \.*[[:space:]]+Passed.*/\1/p' "$1" |
    sort -u | tr '\n' ' ' | sed 's/ $//'
}
