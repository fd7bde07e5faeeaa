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

# Configures a preset (again when its cache is missing or older than the
# presets, so changed flags take effect) and builds it.
zox_build() {
  local preset=$1
  shift
  local cache=$ZOX_ROOT/build/$preset/CMakeCache.txt
  if [[ ! -f "$cache" || "$ZOX_ROOT/CMakePresets.json" -nt "$cache" ]]; then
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
# output in LOG and returns ctest's status. Every test runs once: a test that
# passes only sometimes is a fault to find, not one to run again.
zox_ctest() {
  local build_dir=$1 log=$2
  shift 2
  local rc=0
  (cd "$build_dir" && ctest --output-on-failure -j "${ZOX_JOBS:-$(nproc)}" --timeout 600 "$@") \
    >"$log" 2>&1 || rc=$?
  return "$rc"
}
