# Helpers of the target review bench scripts, sourced inside the bench:
# disks from sfdisk scripts, FAT ESPs with given files, HD routes, the
# firmware simulator's state, the review tool and its output.
mkdir -p -m 0700 /run/zox
minimum=1073741824
live=$(readlink -f /run/systemd/volatile-root)
source_bytes=$(blockdev --getsize64 "$live")
esp_type=c12a7328-f81f-11d2-ba4b-00a0c93ec93b
root_type=4f68bce3-e8cd-4db1-96e7-fbcaf984b709
linux_type=0fc63daf-8483-4772-8e79-3d69d8477de4
sd_boot='\EFI\systemd\systemd-bootx64.efi'
fallback='\EFI\BOOT\BOOTX64.EFI'
grub='\EFI\Zox\grubx64.efi'
windows='\EFI\Microsoft\Boot\bootmgfw.efi'
usb='PciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)'

disk_of() {  # disk_of SERIAL SCRIPT [MKDISK ARGS...]: a disk laid out by an sfdisk script
  local serial=$1 text=$2 layout
  shift 2
  layout=$(mktemp /run/testbed/layout.XXXXXX)
  printf '%b' "$text" >"$layout"
  "$testbed/mkdisk" --serial "$serial" "$@" "script:$layout"
  rm -f "$layout"
}
# esp_make NODE FATID FILE=CONTENT...: a fresh FAT holding those files.
esp_make() {
  local node=$1 id=$2 tree
  shift 2
  tree=$(mktemp -d /run/testbed/tree.XXXXXX)
  for spec in "$@"; do
    mkdir -p "$tree/$(dirname "${spec%%=*}")"
    printf '%s' "${spec#*=}" >"$tree/${spec%%=*}"
  done
  mkfs.fat -F 32 -i "$id" -n ESP "$node" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$node" "$tree"/* ::/
  rm -rf "$tree"
  "$testbed/refresh" "$(basename "${node%p*}")"
}
part_field() {  # part_field DISK N FIELD: start or size from sfdisk
  sfdisk --json "$1" | python3 -c '
import json, sys
for p in json.load(sys.stdin)["partitiontable"]["partitions"]:
  if p["node"] == sys.argv[1]:
      print(p[sys.argv[2]])' "${1}p$2" "$3"
}
hd() {  # hd DISK N: the HD route efibootmgr prints for partition N
  local uuid
  uuid=$(blkid -p -s PART_ENTRY_UUID -o value "${1}p$2")
  printf 'HD(%s,GPT,%s,0x%x,0x%x)' "$2" "${uuid,,}" "$(part_field "$1" "$2" start)" "$(part_field "$1" "$2" size)"
}
# fw CURRENT NEXT ORDER [NUMBER=PATH]...: the simulator's state; numbers
# in hex, ORDER comma-separated, CURRENT or NEXT empty for none.
fw() {
  python3 - "$@" >/run/testbed/firmware.json <<'PY'
import json, sys
current, nxt, order, *entries = sys.argv[1:]
state = {"boot_current": int(current, 16) if current else None,
       "boot_next": int(nxt, 16) if nxt else None, "timeout": 1,
       "boot_order": [int(n, 16) for n in order.split(",") if n], "entries": []}
for spec in entries:
  number, path = spec.split("=", 1)
  state["entries"].append({"number": int(number, 16), "active": True, "label": "Entry " + number, "path": path})
json.dump(state, sys.stdout)
PY
  echo '[]' >/run/testbed/faults.json
}
tr_() {  # tr_ NAME ARGS...: runs the tool -> $out, $log
  local name=$1
  shift
  : >/run/testbed/transcript
  out=$("$review" "$@" --minimum $minimum 2>/run/testbed/$name.log) || true
  log=$(cat /run/testbed/$name.log)
}
val() { grep -o "\(^\| \)$1=[^ ]*" <<<"$out" | head -1 | sed 's/^ //; s/^[^=]*=//'; }
row() { grep "^$1 " <<<"$out" | sed 's/ partuuid=.*//'; }
nothing_left() {
  check "$1: no directory under /run/zox" "" "$(ls -A /run/zox)"
  check "$1: no mount under /run/zox" "" "$(findmnt -rn -o TARGET | grep '^/run/zox' || true)"
}
programs() {  # the probe's programs in the transcript, from mkdir to rmdir
  python3 -c '
import json, os
names = [os.path.basename(json.loads(line)["argv"][0]) for line in open("/run/testbed/transcript")]
start = names.index("mkdir")
print(" ".join(names[start:names.index("rmdir", start) + 1]))'
}
# What a review could have written: the partition table with both GPT
# headers (the first and last MiB) and the start of every partition, and
# the simulator's state file (after a first read, which writes it in its
# own form) and listing.
unchanged_state() {
  local node
  efibootmgr >/dev/null
  sfdisk --dump "$1"
  {
    dd if="$1" bs=1M count=1 status=none
    dd if="$1" bs=1M skip=$(( $(blockdev --getsize64 "$1") / 1048576 - 1 )) status=none
    for node in "$1"p*; do dd if="$node" bs=1M count=1 status=none; done
  } | sha256sum | cut -d' ' -f1
  sha256sum /run/testbed/firmware.json | cut -d' ' -f1
  efibootmgr
}

