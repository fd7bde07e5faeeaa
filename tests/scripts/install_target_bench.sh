#!/usr/bin/env bash
# Target preparation with the real tools on loop disks: a raw copy of the
# live image into a GPT disk, plain and encrypted, and one injected failure
# per step, each of which must end in a recovery that leaves nothing
# mounted, mapped or created behind.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
prepare=$ZOX_BIN/zox-prepare-target
[[ -x $prepare ]] || skip "zox-prepare-target not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/install_bench.sh"
  source_uuid=$(blkid -p -o value -s UUID "$live")
  passphrase="bench passphrase 42"

  # A disk with an ESP and a root partition big enough for the encrypted copy.
  new_disk() {
    "$testbed/mkdisk" --size 1G "script:$layout"
  }
  part_bytes() { blockdev --getsize64 "$1"; }
  partuuid() { blkid -p -s PART_ENTRY_UUID -o value "$1"; }
  run_prepare() {  # run_prepare NAME DISK [ARGS...] -> $out, $log
    local name=$1 disk=$2
    shift 2
    out=$("$prepare" --target "${disk}p2" --esp "${disk}p1" --raw-copy --source "$live" \
      --source-bytes "$source_bytes" --volume-id 1A2B3C4D --explicit-boot \
      --partuuid "$(partuuid "${disk}p1")" "$@" 2>/run/testbed/$name.log) || true
    log=$(cat /run/testbed/$name.log)
  }

  # ---- the plain raw copy ----
  disk=$(new_disk)
  : >/run/testbed/transcript
  run_prepare plain "$disk" --capacity "$(part_bytes "${disk}p2")" --cleanup
  check_contains "plain: cleaned up" "cleanup=ok" "$out"
  check_contains "plain: mounted before clean-up" "progress=mount_target done" "$out"
  check "plain: the ESP has the planned volume id" "1A2B-3C4D" "$(blkid -p -o value -s UUID "${disk}p1")"
  fs_uuid=$(dumpe2fs -h "${disk}p2" 2>/dev/null | sed -n 's/^Filesystem UUID: *//p')
  check_contains "plain: identity read" "fs_uuid=$fs_uuid" "$out"
  [[ $fs_uuid != "$source_uuid" && -n $fs_uuid ]] && fresh=yes || fresh=no
  check "plain: the copy has a UUID of its own" yes "$fresh"
  blocks=$(dumpe2fs -h "${disk}p2" 2>/dev/null | sed -n 's/^Block count: *//p')
  block_size=$(dumpe2fs -h "${disk}p2" 2>/dev/null | sed -n 's/^Block size: *//p')
  check "plain: the file system fills the partition" "$(( $(part_bytes "${disk}p2") / block_size ))" "$blocks"
  e2fsck -fn "${disk}p2" >/dev/null 2>&1 && fsck=clean || fsck=dirty
  check "plain: e2fsck finds nothing" clean "$fsck"
  clean_after plain

  # ---- the encrypted raw copy over the cryptsetup stand-in ----
  disk=$(new_disk)
  : >/run/testbed/transcript
  ZOX_PASSPHRASE=$passphrase run_prepare encrypted "$disk" --capacity "$(part_bytes "${disk}p2")" --cleanup
  check_contains "encrypted: cleaned up" "cleanup=ok" "$out"
  check_contains "encrypted: LUKS identity read" "luks_uuid=$(cryptsetup luksUUID "${disk}p2")" "$out"
  transcript=$(cat /run/testbed/transcript)
  check "encrypted: the passphrase never in an argv" "" "$(grep -F "$passphrase" /run/testbed/transcript || true)"
  check_contains "encrypted: the passphrase on standard input of open" \
    "\"argv\": [\"/usr/bin/cryptsetup\", \"open\", \"--type=luks2\", \"--allow-discards\", \"--persistent\", \"--key-file=-\", \"${disk}p2\"" \
    "$transcript"
  check "encrypted: stdin lengths of format and open" "${#passphrase} ${#passphrase}" \
    "$(python3 -c '
import json, sys
lens = [str(e["stdin"]) for e in map(json.loads, open("/run/testbed/transcript"))
        if e["argv"][:2] in (["/usr/bin/cryptsetup", "luksFormat"], ["/usr/bin/cryptsetup", "open"])]
print(" ".join(lens))')"
  clean_after encrypted

  # ---- one failure per step ----
  fail_case() {  # fail_case NAME ERROR FAULTS PASSPHRASE CAPACITY_DELTA
    local name=$1 error=$2 faults=$3 pass=$4 delta=$5
    disk=$(new_disk)
    echo "$faults" >/run/testbed/faults.json
    : >/run/testbed/transcript
    local capacity=$(( $(part_bytes "${disk}p2") ))
    local header=0
    [[ -n $pass ]] && header=$((32 << 20))
    [[ $delta != 0 ]] && capacity=$(( source_bytes + header + delta ))
    if [[ -n $pass ]]; then
      ZOX_PASSPHRASE=$pass run_prepare "$name" "$disk" --capacity "$capacity"
    else
      run_prepare "$name" "$disk" --capacity "$capacity"
    fi
    echo '[]' >/run/testbed/faults.json
    check_contains "$name: the step's error" "error=$error" "$out"
    check_contains "$name: recovery begins" "stage=start id=target_sync_cleanup recovery=true" "$log"
    check_contains "$name: recovery completes" "stage=completed id=target_sync_cleanup recovery=true duration_ms=" "$log"
    clean_after "$name"
  }
  # The copy's size is a whole number of 4 KiB blocks, so one byte short of it
  # is one byte short of what the copy needs.
  fail_case capacity InvalidCapacity '[]' "" -1
  fail_case e2fsck FilesystemCheckFailed '[{"match": "/usr/bin/e2fsck *", "exit": 4}]' "" 0
  fail_case short-dd IncompleteCopy \
    '[{"match": "/usr/bin/dd *", "exit": 0, "stderr": "1+0 records in\n1+0 records out\n4096 bytes (4.1 kB) copied, 0.1 s, 41 kB/s\n"}]' "" 0
  fail_case mount CommandFailed '[{"match": "/usr/bin/mount --types=ext4 *", "exit": 32}]' "" 0
  check "mount: with nothing mounted no umount runs" "" "$(grep -F '"/usr/bin/umount"' /run/testbed/transcript || true)"
  fail_case resize2fs CommandFailed '[{"match": "/usr/bin/resize2fs *", "exit": 1}]' "$passphrase" 0
  check_contains "resize2fs: the mapping was closed" '"/usr/bin/cryptsetup", "close"' "$(cat /run/testbed/transcript)"
  check "resize2fs: with nothing mounted no umount runs" "" "$(grep -F '"/usr/bin/umount"' /run/testbed/transcript || true)"

  finish
fi

in_testbed --wrap
