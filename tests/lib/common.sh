# Helpers for the script tests. Each test sources this file.
set -euo pipefail

: "${ZOX_BIN:?ZOX_BIN is set by ctest}"
: "${ZOX_SOURCE_DIR:?ZOX_SOURCE_DIR is set by ctest}"

zox_failures=0
zox_checks=0

# check NAME EXPECTED ACTUAL
check() {
  zox_checks=$((zox_checks + 1))
  if [[ "$2" != "$3" ]]; then
    zox_failures=$((zox_failures + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

# check_contains NAME NEEDLE HAYSTACK
check_contains() {
  zox_checks=$((zox_checks + 1))
  if [[ "$3" != *"$2"* ]]; then
    zox_failures=$((zox_failures + 1))
    printf 'FAIL %s\n  missing: %q\n  in:      %q\n' "$1" "$2" "$3"
  fi
}

skip() {
  echo "SKIP: $*"
  exit 77
}

need_root() {
  [[ $(id -u) -eq 0 ]] || skip "needs root"
}

finish() {
  echo "$zox_checks checks, $zox_failures failed"
  ((zox_failures == 0))
}

# Runs the rest of the calling script again inside a private mount namespace
# with a fresh tmpfs on /run, so nothing of the host's /run is touched.
in_private_run() {
  if [[ -z "${ZOX_IN_PRIVATE_RUN:-}" ]]; then
    need_root
    exec env ZOX_IN_PRIVATE_RUN=1 unshare -m --propagation private bash "$0" "$@"
  fi
  mount -t tmpfs -o mode=0755 tmpfs /run
}

# Runs the rest of the calling script again inside the simulated live medium
# (tests/testbed/run, see its README); the arguments are the launcher's
# options. Inside, ZOX_TESTBED_HOST is set.
in_testbed() {
  if [[ -z "${ZOX_TESTBED_HOST:-}" ]]; then
    need_root
    exec "$ZOX_SOURCE_DIR/tests/testbed/run" "$@" -- bash "$0"
  fi
}

# check_faults_fired NAME: inside the bench, every fault rule set for the
# case has been met by a command; a case whose expected fault never happened
# proves nothing. (Rules set with `tests/testbed/faults set` or by writing
# /run/testbed/faults.json; either way their counts start from zero.)
check_faults_fired() {
  check "$1: every fault rule fired" "" "$("$ZOX_SOURCE_DIR/tests/testbed/faults" unfired || true)"
}

# distribution_marks ROOT: what --debug checks to read a system as this
# distribution's: os-release's IMAGE_ID, the image's profile and the
# lengths of the image's and the terminal's revisions.
distribution_marks() {
  local image_id profile revision commit
  image_id=$(sed -n 's/^IMAGE_ID=//p' "$1/etc/os-release" 2>/dev/null || true)
  profile=$(sed -n 's/^ZOX_IMAGE_PROFILE=//p' "$1/etc/zox/image.env" 2>/dev/null || true)
  revision=$(sed -n 's/^ZOX_IMAGE_REVISION=//p' "$1/etc/zox/image.env" 2>/dev/null || true)
  commit=$(sed -n 's/^GHOSTTY_COMMIT=//p' "$1/etc/zox/ghostty.env" 2>/dev/null || true)
  echo "IMAGE_ID=$image_id profile=$profile revision=${#revision} terminal=${#commit}"
}
marks_of_intel="IMAGE_ID=zox-intel-x86_64 profile=intel revision=40 terminal=40"

# run_gtests BINARY FILTER: inside the bench, runs the tests of a test binary
# (a path below $ZOX_BUILD_DIR) that the gtest filter picks, and checks that
# they ran, passed and none skipped.
run_gtests() {
  local output status
  output=$("$ZOX_BUILD_DIR/$1" --gtest_filter="$2" --gtest_brief=1 2>&1) && status=0 || status=$?
  check "$1: exit status" 0 "$status"
  ((status == 0)) || echo "$output"
  check_contains "$1: the bench tests ran" "PASSED" "$output"
  check "$1: none skipped" "" "$(grep -F '[  SKIPPED ]' <<<"$output" || true)"
}
