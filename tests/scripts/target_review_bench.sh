#!/usr/bin/env bash
# The target review's ESP probes and the review of free space beside
# Windows, against loop disks whose ESPs are real FAT file systems and the
# firmware simulator: boot-manager probes (present, missing, a symbolic
# link, a check that complains, an unmount that fails), the Windows loader
# and its volume id, the planned rows, the boot number, the boot order
# choice, read-only EFI variables and the disk changing under the review.
# No probe or review may change a disk or the firmware, or leave a mount or
# a directory under /run/zox.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
review=$ZOX_BIN/zox-target-review
[[ -x $review ]] || skip "zox-target-review not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/review_bench.sh"
  # ---- boot-manager probes ----
  probe_disk=$(disk_of PROBE 'label: gpt\nsize=260MiB, type=U\nsize=1GiB, type=L\n' --size 3G)
  esp_make "${probe_disk}p1" 1A2B3C4D "EFI/systemd/systemd-bootx64.efi=MZ systemd-boot stand-in"
  fw 1 "" 3,4,1 "3=$(hd "$probe_disk" 1)/File($sd_boot)" "4=$(hd "$probe_disk" 1)/File($grub)" 1="$usb"
  probe_uuid=$(blkid -p -s PART_ENTRY_UUID -o value "${probe_disk}p1")
  tr_ present manager --disk-id serial:PROBE --number 0003
  check "probe: loader present" "present" "$(val loader)"
  check_contains "probe: the probe line" "INFO boot_policy=manager_probe id=0003 loader=$sd_boot disk=serial:PROBE partition=${probe_disk}p1 partuuid=${probe_uuid}" "$log"
  check_contains "probe: verified" "INFO boot_policy=manager_verified id=0003 loader=$sd_boot partuuid=${probe_uuid}" "$log"
  check "probe: the commands" "mkdir mount test test umount rmdir" "$(programs)"
  nothing_left "probe present"
  tr_ missing manager --disk-id serial:PROBE --number 0004
  check "probe: loader missing" "missing" "$(val loader)"
  check_contains "probe: stale" "WARN boot_policy=manager_route_stale id=0004 loader=$grub" "$log"
  nothing_left "probe missing"

  echo '[{"match": "/usr/bin/test -f /run/zox/boot-manager-*", "append_stderr": "test: warning\n"}]' \
    >/run/testbed/faults.json
  tr_ complains manager --disk-id serial:PROBE --number 0003
  check "probe: a test writing to stderr" "BootManagerProbeFailed" "$(val error)"
  check "probe: taken down after the complaint" "mkdir mount test umount rmdir" "$(programs)"
  nothing_left "probe complains"

  echo '[{"match": "/usr/bin/umount /run/zox/boot-manager-*", "exit": 32, "stderr": "umount: target is busy.\n"}]' \
    >/run/testbed/faults.json
  tr_ busy manager --disk-id serial:PROBE --number 0003
  check "probe: failing unmount" "CommandFailed" "$(val error)"
  check "probe: the removal still tried" "mkdir mount test test umount rmdir" "$(programs)"
  left=$(ls -d /run/zox/boot-manager-* 2>/dev/null || true)
  check "probe: the busy directory stays" "1" "$(wc -w <<<"$left")"
  echo '[]' >/run/testbed/faults.json
  for directory in $left; do umount "$directory" && rmdir "$directory"; done
  nothing_left "probe busy (after the script's clean-up)"

  # A registered directory (a read-write mount) lets the loader become a
  # symbolic link, which the probe refuses.
  mkdir -p /run/testbed/rw
  mount --types=vfat "${probe_disk}p1" /run/testbed/rw
  mv /run/testbed/rw/EFI/systemd/systemd-bootx64.efi /run/testbed/rw/EFI/systemd/real.efi
  ln -s real.efi /run/testbed/rw/EFI/systemd/systemd-bootx64.efi
  umount /run/testbed/rw
  tr_ link manager --disk-id serial:PROBE --number 0003
  check "probe: a symbolic-link loader" "CommandFailed" "$(val error)"
  nothing_left "probe link"

  # ---- Windows ----
  win=$(disk_of WIN 'label: gpt\nsize=260MiB, type=U\nsize=16MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\nsize=256MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' --size 3G)
  esp_make "${win}p1" 0A1B2C3D "EFI/Microsoft/Boot/bootmgfw.efi=MZ windows" "EFI/BOOT/BOOTX64.EFI=MZ fallback"
  win_hd=$(hd "$win" 1)
  gap=$(( $(part_field "$win" 3 start) + $(part_field "$win" 3 size) ))
  fw 1 "" 0,1 "0=$win_hd/File($windows)" 1="$usb"
  tr_ windows windows --disk-id serial:WIN
  check "windows: verified with its volume id" "kind=2 volume_id=0A1B-2C3D" "$(echo $out)"
  nothing_left "windows"
  # The volume id compares without regard to case: blkid answering in
  # lower case still matches the listed upper-case id, which is returned.
  echo '[{"match": "/usr/bin/blkid --probe --output value --match-tag UUID *", "stdout": "0a1b-2c3d\n"}]' \
    >/run/testbed/faults.json
  tr_ windows-case windows --disk-id serial:WIN
  check "windows: the volume id in another case matches" "kind=2 volume_id=0A1B-2C3D" "$(echo $out)"
  echo '[{"match": "/usr/bin/blkid --probe --output value --match-tag UUID *", "stdout": "0A1B-2C3E\n"}]' \
    >/run/testbed/faults.json
  tr_ windows-other windows --disk-id serial:WIN
  check "windows: another volume id is no Windows" "kind=2 volume_id=none" "$(echo $out)"
  echo '[]' >/run/testbed/faults.json

  fw 1 "" 0,1 "0=$win_hd/File($windows)" 1="$usb" "5=$win_hd/File($windows)"
  tr_ windows-two windows --disk-id serial:WIN
  check "windows: two entries are not usable" "kind=1" "$(echo $out)"
  tr_ windows-two-review review --disk-id serial:WIN --free-space --gap "$gap"
  check "windows: two entries, review route" "3 0" "$(val windows_route) $(val grub_windows)"

  # ---- a review of the free space beside Windows ----
  fw 1 "" 0,1 "0=$win_hd/File($windows)" 1="$usb"
  before=$(unchanged_state "$win")
  tr_ free review --disk-id serial:WIN --free-space --gap "$gap"
  end=$(( $(blockdev --getsz "$win") - 33 ))
  esp_start=$(( (gap + 2047) / 2048 * 2048 ))
  root_start=$(( esp_start + 2097152 ))
  root_end=$(( end / 2048 * 2048 ))
  check "free: ready" "plan_id=1 ready=1 status=0 free_space=1 encrypt=0 keep_existing=0" "$(grep ^plan_id <<<"$out")"
  check "free: the area" "sector_size=512 area_start=$gap area_sectors=$((end - gap)) replaces_partition=0 preserved=3" \
    "$(grep ^sector_size <<<"$out")"
  check "free: the ESP row" "esp number=4 start=$esp_start size=2097152" "$(row esp)"
  check "free: the root row" "root number=5 start=$root_start size=$((root_end - root_start))" "$(row root)"
  check "free: GRUB with Windows" "windows_route=1 grub_windows=1 removes_stale_routes=0" "$(grep ^windows_route <<<"$out")"
  check "free: the boot policy" "boot_number=0002 selected=0000 stale= entry_ready=0 order_ready=0 present=1" \
    "$(grep ^boot_number <<<"$out")"
  check "free: the Windows ESP" "windows_esp_uuid=0A1B-2C3D edit_present=1 repart_plan=0" \
    "$(grep ^windows_esp_uuid <<<"$out")"
  check_contains "free: the review line" "INFO boot_policy=review disk=serial:WIN mode=free_space strategy=zox_grub_windows selected_routes=1 supported_manager=false windows_verified=true choice=zox_first" "$log"
  check "free: disk and firmware unchanged" "$before" "$(unchanged_state "$win")"
  nothing_left "free"

  # systemd-boot verified on the same ESP: Windows stays beside it.
  esp_make "${win}p1" 0A1B2C3D "EFI/Microsoft/Boot/bootmgfw.efi=MZ windows" "EFI/systemd/systemd-bootx64.efi=MZ sd"
  win_hd=$(hd "$win" 1)
  fw 1 "" 3,0,1 "0=$win_hd/File($windows)" 1="$usb" "3=$win_hd/File($sd_boot)"
  tr_ beside review --disk-id serial:WIN --free-space --gap "$gap"
  check "beside systemd-boot: route 0, systemd-boot directly" "windows_route=0 grub_windows=0 removes_stale_routes=0" \
    "$(grep ^windows_route <<<"$out")"
  check_contains "beside systemd-boot: the review line" "strategy=direct_systemd_boot selected_routes=2 supported_manager=true windows_verified=true" "$log"

  # Entries 0000 to 0003 and 0005 leave 0004 as the boot number.
  fw 1 "" 0,1 "0=$win_hd/File($windows)" 1="$usb" 2="$usb" 3="$usb" 5="$usb"
  tr_ number review --disk-id serial:WIN --free-space --gap "$gap"
  check "boot number: the first gap in the numbers" "0004" "$(val boot_number)"

  # keep_existing without a route on the disk.
  fw 1 "" 1 1="$usb"
  tr_ keep review --disk-id serial:WIN --free-space --gap "$gap" --keep-existing
  check "keep_existing without a route: refused" "NoExistingBootDefault" "$(val error)"
  check_contains "keep_existing without a route: the review line first" "selected_routes=0 supported_manager=false windows_verified=false choice=keep_existing" "$log"
  nothing_left "keep"

  # Read-only EFI variables.
  mount -o remount,ro /sys/firmware/efi/efivars
  tr_ efivars review --disk-id serial:WIN --free-space --gap "$gap"
  mount -o remount,rw /sys/firmware/efi/efivars
  check "read-only efivars: refused" "CommandFailed" "$(val error)"

  # A PARTUUID changed after the user chose the disk.
  rm -f /run/testbed/pause
  "$review" review --disk-id serial:WIN --free-space --gap "$gap" --minimum $minimum --pause /run/testbed/pause \
    >/run/testbed/changed.out 2>/run/testbed/changed.log &
  pid=$!
  for _ in $(seq 600); do [[ -e /run/testbed/pause ]] && break; sleep 0.1; done
  sfdisk --quiet --part-uuid "$win" 3 3e1f0b6a-9c2d-4e57-8a13-5b7c9d0e2f41
  "$testbed/refresh" "$(basename "$win")"
  rm -f /run/testbed/pause
  wait "$pid" || true
  check "changed PARTUUID: refused" "error=IdentityChanged" "$(cat /run/testbed/changed.out)"

  finish
fi

in_testbed --wrap
