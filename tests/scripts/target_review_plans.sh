#!/usr/bin/env bash
# The target review of a whole disk (rows of the systemd-repart dry run,
# stale routes beside BootCurrent and BootNext), of 4096-byte sectors, of an
# exact fit and one sector less, of areas that may never give way, and of a
# partition that holds an earlier installation whose entries become stale.
# No review may change a disk or the firmware, or leave a mount or a
# directory under /run/zox.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
review=$ZOX_BIN/zox-target-review
[[ -x $review ]] || skip "zox-target-review not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/review_bench.sh"
  # ---- a whole disk, with an earlier boot manager's entries on it ----
  whole=$(disk_of WHOLE 'label: gpt\nsize=260MiB, type=U\nsize=1GiB, type=L\n' --size 4G)
  esp_make "${whole}p1" 2B3C4D5E "EFI/systemd/systemd-bootx64.efi=MZ sd"
  whole_hd=$(hd "$whole" 1)
  fw 1 6 3,1 "3=$whole_hd/File($sd_boot)" 1="$usb" "4=$whole_hd/File($fallback)" "6=$whole_hd/File($sd_boot)"
  before=$(unchanged_state "$whole")
  tr_ whole review --disk-id serial:WHOLE
  check "whole: ready" "plan_id=1 ready=1 status=0 free_space=0 encrypt=0 keep_existing=0" "$(grep ^plan_id <<<"$out")"
  check "whole: the ESP row" "esp number=1 start=1048576 size=1073741824" "$(row esp)"
  root_bytes=$(row root | sed 's/.* size=//')
  check "whole: the root row" "root number=2 start=1074790400" "$(row root | sed 's/ size=.*//')"
  check "whole: the root holds the source" "yes" "$( ((root_bytes >= source_bytes)) && echo yes || echo no)"
  check "whole: stale routes, not BootNext, the fallback beside systemd-boot" \
    "boot_number=0000 selected=0003 stale=0003,0004 entry_ready=0 order_ready=0 present=1" \
    "$(grep ^boot_number <<<"$out")"
  check "whole: the repart plan" "windows_esp_uuid= edit_present=0 repart_plan=1" "$(grep ^windows_esp_uuid <<<"$out")"
  check_contains "whole: the review line" "INFO boot_policy=review disk=serial:WHOLE mode=full_disk strategy=direct_systemd_boot selected_routes=1 supported_manager=false windows_verified=false choice=zox_first" "$log"
  check "whole: disk and firmware unchanged" "$before" "$(unchanged_state "$whole")"
  nothing_left "whole"
  # The rows are the dry run's: the same places as a separate dry run.
  dry=$("$ZOX_BIN/zox-repart-plan" --disk "$whole" --source "$live" --source-bytes "$source_bytes" 2>/dev/null |
    grep '^partition ' | sed 's/.* partno=\([0-9]*\).* offset=\([0-9]*\) raw_size=\([0-9]*\).*/\1 \2 \3/')
  check "whole: rows of the dry run" "0 1048576 1073741824
1 1074790400 $root_bytes" "$dry"

  # ---- 4096-byte sectors ----
  wide=$(disk_of WIDE 'label: gpt\nsize=260MiB, type=L\n' --size 4G --sector 4096)
  wide_gap=$(( $(part_field "$wide" 1 start) + $(part_field "$wide" 1 size) ))
  fw 1 "" 1 1="$usb"
  # The bench's live root has 1 KiB blocks, which 4 KiB sectors cannot
  # mount: refused. A live root of 4 KiB blocks may go there.
  tr_ wide review --disk-id serial:WIDE --free-space --gap "$wide_gap"
  check "4096-byte sectors under 1 KiB blocks: refused" "SectorSizeUnsupported" "$(val error)"
  echo '[{"match": "/usr/bin/blkid --probe --output value --match-tag BLOCK_SIZE *", "stdout": "4096\n"}]' \
    >/run/testbed/faults.json
  tr_ wide review --disk-id serial:WIDE --free-space --gap "$wide_gap"
  echo '[]' >/run/testbed/faults.json
  check "4096-byte sectors: an ESP of 262144 sectors" "4096 262144" "$(val sector_size) $(row esp | sed 's/.* size=//')"

  # ---- an exact fit, and one sector less ----
  root_needed=$(( (source_bytes + 1048575) / 1048576 * 1048576 / 512 ))
  fit=$(( 2097152 + root_needed ))
  exact=$(disk_of FIT "label: gpt\nstart=2048, size=2048, type=L\nstart=$((4096 + fit)), size=2048, type=L\n" --size 4G)
  short=$(disk_of SHORT "label: gpt\nstart=2048, size=2048, type=L\nstart=$((4096 + fit - 1)), size=2048, type=L\n" --size 4G)
  tr_ exact review --disk-id serial:FIT --free-space --gap 4096
  check "exact fit: accepted" "1 $root_needed" "$(val ready) $(row root | sed 's/.* size=//')"
  tr_ short review --disk-id serial:SHORT --free-space --gap 4096
  check "one sector less: refused" "InsufficientSpace" "$(val error)"

  # ---- areas that may never give way ----
  prot=$(disk_of PROT 'label: gpt\nsize=256MiB, type=L\nsize=256MiB, type=L\n' --size 2G)
  mkfs.ext4 -q -F -L ZOXLOGS "${prot}p1"
  mkswap "${prot}p2" >/dev/null
  "$testbed/refresh" "$(basename "$prot")"
  tr_ logs review --disk-id serial:PROT --free-space --area-entry 0
  check "the log partition: protected" "ProtectedPartition" "$(val error)"
  tr_ swap review --disk-id serial:PROT --free-space --area-entry 1
  check "a container member: protected" "ProtectedPartition" "$(val error)"
  # A partition the kernel holds read-only (BLKROSET) is protected for that
  # reason, not refused as a disk whose identity changed.
  ro_disk=$(disk_of RO 'label: gpt\nsize=256MiB, type=L\nsize=256MiB, type=L\n' --size 2G)
  blockdev --setro "${ro_disk}p2"
  "$testbed/refresh" "$(basename "$ro_disk")"
  check "read-only: lsblk shows it" "1" "$(lsblk -dn -o RO "${ro_disk}p2" | tr -d " ")"
  tr_ ro review --disk-id serial:RO --free-space --area-entry 1
  check "a read-only partition: protected" "ProtectedPartition" "$(val error)"
  nothing_left "read-only"

  # ---- replacing an earlier installation ----
  old=$(disk_of OLD "label: gpt\nsize=260MiB, type=U\nsize=2GiB, type=$root_type\n" --size 3G)
  mkfs.ext4 -q -F "${old}p2"
  "$testbed/refresh" "$(basename "$old")"
  fs_uuid=$(blkid -p -s UUID -o value "${old}p2")
  entry="title Zox
uki /EFI/Zox/zox.efi
options root=UUID=$fs_uuid rw rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 systemd.show_status=error
"
  esp_make "${old}p1" 3C4D5E6F "EFI/systemd/systemd-bootx64.efi=MZ sd" "loader/entries/zox.conf=$entry"
  old_hd=$(hd "$old" 1)
  fw 1 6 3,4,1 "3=$old_hd/File($sd_boot)" "4=$old_hd/File($fallback)" 1="$usb" "6=$old_hd/File($sd_boot)"
  before=$(unchanged_state "$old")
  tr_ old review --disk-id serial:OLD --free-space --area-entry 1
  check "earlier installation: its entries are stale, BootNext is not" \
    "boot_number=0000 selected=0003,0004 stale=0003,0004 entry_ready=0 order_ready=0 present=1" \
    "$(grep ^boot_number <<<"$out")"
  check "earlier installation: the summary says so" "windows_route=2 grub_windows=0 removes_stale_routes=1" \
    "$(grep ^windows_route <<<"$out")"
  check "earlier installation: the ESP takes the replaced entry" "esp number=2" "$(row esp | cut -d' ' -f1,2)"
  check "earlier installation: disk and firmware unchanged" "$before" "$(unchanged_state "$old")"
  nothing_left "earlier installation"
  # Another entry text (two spaces) is not this system's.
  esp_make "${old}p1" 3C4D5E6F "EFI/systemd/systemd-bootx64.efi=MZ sd" "loader/entries/zox.conf=${entry/ rw/  rw}"
  tr_ old-other review --disk-id serial:OLD --free-space --area-entry 1
  check "another entry text: nothing stale" "" "$(val stale)"

  finish
fi

in_testbed --wrap
