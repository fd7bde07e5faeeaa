#!/usr/bin/env bash
# The simulated live medium checks itself: the tools and shims inside answer
# as the product expects, and the host is the same after a run, also after
# an interrupted one.
# ctest-labels: testbed
# ctest-timeout: 240
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed

# ---- inside the bench ------------------------------------------------------------
if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

  check "e2fsck is Debian's" /usr/sbin/e2fsck "$(readlink -f /usr/bin/e2fsck)"
  check "/run is a tmpfs" tmpfs "$(findmnt -n -o FSTYPE /run)"
  check "/dev/mapper exists inside" yes "$([[ -d /dev/mapper ]] && echo yes)"

  disk=$("$testbed/mkdisk" windows)
  small=$("$testbed/mkdisk" --sector 4096 --wwn 0x5000c500a1b2c3d4 four)
  for part in 1 2 3; do
    check "windows partition $part has a node" b "$(stat -c %F "${disk}p$part" | cut -c1)"
  done
  check "the windows layout" "gpt 3 c12a7328-f81f-11d2-ba4b-00a0c93ec93b" \
    "$(sfdisk --json "$disk" | json 'd["partitiontable"]["label"], len(d["partitiontable"]["partitions"]), d["partitiontable"]["partitions"][0]["type"].lower()' | tr -d "(),'")"
  check "the 4096-byte disk" "4096 4" \
    "$(sfdisk --dump "$small" | sed -n 's/^table-length: //p;s/^sector-size: //p' | sort -n | tac | tr '\n' ' ' | sed 's/ $//')"
  check "no other loop device is visible" "" \
    "$(ls /dev | grep -E '^loop[0-9]+$' | grep -vxE "$(basename "$disk")|$(basename "$small")|$(basename "$(readlink /run/systemd/volatile-root)")")"

  tree=$(lsblk --json --bytes --tree --output NAME,KNAME,TYPE,SERIAL,WWN,DISK-SEQ,PTUUID,PARTUUID,LOG-SEC)
  name=$(basename "$disk")
  check "lsblk disk-seq is the kernel's" "$(cat /sys/class/block/$name/diskseq)" \
    "$(json "[n['disk-seq'] for n in d['blockdevices'] if n['kname']=='$name'][0]" <<<"$tree")"
  check "lsblk shows the bench's loop disks as disks" "disk disk disk" \
    "$(json "' '.join(n['type'] for n in d['blockdevices'] if n['kname'].startswith('loop'))" <<<"$tree")"
  check "lsblk partuuids are blkid's" \
    "$(for p in 1 2 3; do blkid -p -s PART_ENTRY_UUID -o value "${disk}p$p"; done | tr '\n' ' ')" \
    "$(json "' '.join(c['partuuid'] for n in d['blockdevices'] if n['kname']=='$name' for c in n['children'])+' '" <<<"$tree")"
  check "lsblk serial, WWN and sector size come from the fixture" "0x5000c500a1b2c3d4 4096" \
    "$(json "[(n['wwn']+' '+str(n['log-sec'])) for n in d['blockdevices'] if n['kname']=='$(basename "$small")'][0]" <<<"$tree")"
  check "the live root resolves to the live disk" "$(readlink /run/systemd/volatile-root)" \
    "$(lsblk --json --nodeps --output MAJ:MIN,PATH,DISK-SEQ,PTUUID /run/systemd/volatile-root | json "d['blockdevices'][0]['path']")"
  check_contains "the transcript records the shims' calls" '"argv": ["/usr/bin/lsblk", "--json", "--nodeps"' \
    "$(cat /run/testbed/transcript)"
  finish
  exit
fi

# ---- on the host ---------------------------------------------------------------
need_root

# What a run must leave as it found it. Loop devices of other processes come
# and go meanwhile, so the bench's own are recognised by their backing files
# (below its state directories) and other loop nodes are left out.
host_state() {
  findmnt -rn -o TARGET,SOURCE,FSTYPE | sort
  ls -A /dev | grep -vE '^loop[0-9]+(p[0-9]+)?$'
  ls -A /etc /usr/bin /usr/lib /var/lib /boot /run
  ls -d "${TMPDIR:-/tmp}"/zox-testbed.* 2>/dev/null || true
  losetup -a | grep zox-testbed. || true
}

before=$(host_state)
status=0
"$testbed/run" bash "$0" || status=$?
check "the checks inside the bench pass" 0 "$status"
check "the host is unchanged after a run" "$before" "$(host_state)"

# An interrupted run: the launcher gets SIGTERM while the command holds a
# disk and a mount.
marker=$(mktemp -d)
trap 'rm -rf "$marker"' EXIT
"$testbed/run" bash -c '
  disk=$('"$testbed"'/mkdisk linux) && mkdir -p /run/m && mount "${disk}p2" /run/m &&
  touch '"$marker"'/ready && sleep 600' &
launcher=$!
for _ in $(seq 600); do
  [[ -e $marker/ready ]] && break
  kill -0 $launcher 2>/dev/null || break
  sleep 0.1
done
check "the interrupted command was running" yes "$([[ -e $marker/ready ]] && echo yes)"
kill -TERM $launcher
status=0
wait $launcher || status=$?
check "an interrupted run reports the signal" 143 "$status"
check "the host is unchanged after an interrupted run" "$before" "$(host_state)"
finish
