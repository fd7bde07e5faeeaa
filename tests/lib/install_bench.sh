# Helpers of the installation bench scripts, sourced inside the bench: the
# live medium, a layout of an ESP and a root, the ESP's boot identity and the
# check that a run left nothing behind.
mkdir -p -m 0700 /run/zox
live=$(readlink -f /run/systemd/volatile-root)
source_bytes=$(blockdev --getsize64 "$live")
layout=/run/testbed/install-layout
printf 'label: gpt\n,100MiB,U\n,,L\n' >"$layout"

clean_after() {  # clean_after NAME: nothing mounted, mapped or left in /run/zox
  check "$1: nothing mounted below /run/zox" "" "$(findmnt -rn -o TARGET | grep '^/run/zox' || true)"
  check "$1: /run/zox is empty" "" "$(ls -A /run/zox)"
  check "$1: no mapping" "" "$(ls /dev/mapper | grep -v '^control$' || true)"
}

# esp_row DISK: the tool's arguments for the boot identity of the disk's ESP
# as the review reads it, its PARTUUID from blkid, its start and size from
# sfdisk.
esp_row() {
  local start size
  read -r start size < <(sfdisk --json "$1" | python3 -c '
import json, sys
p = json.load(sys.stdin)["partitiontable"]["partitions"][0]
print(p["start"], p["size"])')
  echo --explicit-boot --partuuid "$(blkid -p -s PART_ENTRY_UUID -o value "${1}p1")" --disk "$1" \
    --esp-start "$start" --esp-size "$size"
}
