#!/usr/bin/env bash
# Partitioning plans dry-run by the real systemd-repart on loop disks: a whole
# disk with and without encryption, the free space beside a Windows-like
# layout and beside a Linux data partition and swap. The same attempt gives
# the same seed and result, the seed is the one Python's hashlib derives from
# the attempt path, and no attempt or key is left behind.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
plan=$ZOX_BIN/zox-repart-plan
[[ -x $plan ]] || skip "zox-repart-plan not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  live=$(readlink -f /run/systemd/volatile-root)
  source_bytes=$(blockdev --getsize64 "$live")
  esp_type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b
  root_type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709

  run_plan() {  # run_plan DISK [ARGS...] -> $out
    local disk=$1
    shift
    out=$("$plan" --disk "$disk" --source "$live" --source-bytes "$source_bytes" "$@" 2>>/run/testbed/plan.log) || true
  }
  field() { sed -n "s/^$1=//p" <<<"$out"; }
  partitions() { grep '^partition ' <<<"$out" | sed 's/ uuid=[^ ]*//; s/ offset=[^ ]*//; s/ raw_size=[^ ]*//' || true; }
  nothing_left() {
    check "$1: no attempt left" "" "$(ls -A /run/zox 2>/dev/null || true)"
  }

  # ---- a whole disk, plain ----
  disk=$("$testbed/mkdisk" --size 8G empty)
  : >/run/testbed/transcript
  run_plan "$disk" --again
  check "whole: the result" "partition type=$esp_type partno=0 node=${disk}p1 activity=create
partition type=$root_type partno=1 node=${disk}p2 activity=create" "$(partitions)"
  check "whole: both definitions, the ESP first" "$(field attempt)/repart.d/00-esp.conf
$(field attempt)/repart.d/10-root.conf" "$(field definition)"
  check "whole: no key" "" "$(field key_file)"
  check "whole: the same seed again" yes "$(field same_seed)"
  check "whole: the same result again" yes "$(field same_result)"
  hashlib_seed=$(python3 -c '
import hashlib, sys, uuid
digest = bytearray(hashlib.sha256(sys.argv[1].encode()).digest()[:16])
digest[6] = (digest[6] & 0x0F) | 0x40
digest[8] = (digest[8] & 0x3F) | 0x80
print(uuid.UUID(bytes=bytes(digest)))' "$(field attempt)")
  check "whole: the seed is hashlib's" "$hashlib_seed" "$(field seed)"
  dry_runs=$(python3 -c '
import json
for entry in map(json.loads, open("/run/testbed/transcript")):
    if entry["argv"][0] == "/usr/bin/systemd-repart":
        print(" ".join(entry["argv"]))')
  check "whole: two dry runs of the same command line" "2 1" \
    "$(wc -l <<<"$dry_runs") $(sort -u <<<"$dry_runs" | wc -l)"
  check_contains "whole: the dry run as planned" \
    "/usr/bin/systemd-repart --dry-run=yes --json=short --pretty=no --no-pager --seed=$(field seed) --empty=force --definitions=$(field attempt)/repart.d $disk" \
    "$dry_runs"
  check "whole: nothing written" "" "$(sfdisk --dump "$disk" 2>/dev/null || true)"
  nothing_left whole

  # ---- a whole disk, encrypted: the staged files as written ----
  run_plan "$disk" --encrypt --keep
  attempt=$(field attempt)
  required=$((source_bytes + 33554432))
  check "encrypted: required size" "$required" "$(field required)"
  check "encrypted: key path, no key yet" "$attempt/repart.key absent" \
    "$(field key_file) $([[ -e $attempt/repart.key ]] && echo present || echo absent)"
  check "encrypted: the result" "partition type=$esp_type partno=0 node=${disk}p1 activity=create
partition type=$root_type partno=1 node=${disk}p2 activity=create" "$(partitions)"
  check "encrypted: root definition" "$(printf '[Partition]\nType=root-x86-64\nLabel=Zox\nSizeMinBytes=%s\nCopyBlocks=%s\nEncrypt=key-file\nDiscard=yes\n_' "$required" "$live")" \
    "$(cat "$attempt/repart.d/10-root.conf"; echo _)"
  check "encrypted: ESP definition" "$(printf '[Partition]\nType=esp\nLabel=Zox ESP\nFormat=vfat\nSizeMinBytes=1G\nSizeMaxBytes=1G\n_')" \
    "$(cat "$attempt/repart.d/00-esp.conf"; echo _)"
  check "encrypted: modes" "700 700 600 600" \
    "$(stat -c %a "$attempt" "$attempt/repart.d" "$attempt/repart.d/00-esp.conf" "$attempt/repart.d/10-root.conf" | xargs)"
  rm -rf "$attempt"
  nothing_left encrypted

  # ---- free space beside Windows ----
  disk=$("$testbed/mkdisk" --size 12G windows)
  run_plan "$disk" --free-space --encrypt --again
  check "windows: the result" "partition type=$esp_type partno=0 node=${disk}p1 activity=unchanged
partition type=e3c9e316-0b5c-4db8-817d-f92df00215ae partno=1 node=${disk}p2 activity=unchanged
partition type=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 partno=2 node=${disk}p3 activity=unchanged
partition type=$root_type partno=3 node=${disk}p4 activity=create" "$(partitions | sort -t= -k3 -n)"
  check "windows: only the root definition" "$(field attempt)/repart.d/10-root.conf" "$(field definition)"
  check "windows: the same result again" "yes yes" "$(field same_seed) $(field same_result)"
  nothing_left windows

  # ---- free space beside a Linux data partition and swap ----
  layout=$(mktemp)
  printf 'label: gpt\nsize=260MiB,type=U\nsize=1GiB,type=L\nsize=512MiB,type=S\n' >"$layout"
  disk=$("$testbed/mkdisk" --size 12G "script:$layout")
  run_plan "$disk" --free-space
  check "linux: the result" "partition type=$esp_type partno=0 node=${disk}p1 activity=unchanged
partition type=linux-generic partno=1 node=${disk}p2 activity=unchanged
partition type=swap partno=2 node=${disk}p3 activity=unchanged
partition type=$root_type partno=3 node=${disk}p4 activity=create" "$(partitions | sort -t= -k3 -n)"
  nothing_left linux

  # ---- refused plans leave nothing behind ----
  disk=$("$testbed/mkdisk" --size 12G linux)
  run_plan "$disk" --free-space
  check "existing root: refused" UnsafeRepartPlan "$(field error)"
  nothing_left "existing root"
  disk=$("$testbed/mkdisk" --size 1G empty)
  run_plan "$disk" --encrypt
  check "too small: the dry run fails" RepartDryRunFailed "$(field error)"
  nothing_left "too small"

  finish
  exit
fi

in_testbed
