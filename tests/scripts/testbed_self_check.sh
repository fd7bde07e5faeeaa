#!/usr/bin/env bash
# The simulated live medium checks itself: the tools and shims inside answer
# as the product expects, and the host is the same after a run, also after
# an interrupted one. About a minute alone; a loaded machine can take
# several times that, hence the generous time limit.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed

# ---- inside the bench ------------------------------------------------------------
if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

  check "blkid is Debian's" /usr/sbin/blkid "$(readlink -f /usr/bin/blkid)"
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

  # The live medium carries the distribution's marks, as the real one does:
  # an installation copies them and --debug reads a system by them.
  mkdir -p /run/live
  mount -o ro,noload "$(readlink -f /run/systemd/volatile-root)" /run/live
  check "the live medium's marks" "$marks_of_intel" "$(distribution_marks /run/live)"
  check "the marks agree with the variant" intel "$(cat /run/live/etc/zox/variant)"
  umount /run/live

  tree=$(lsblk --json --bytes --tree --output NAME,KNAME,TYPE,SERIAL,WWN,DISK-SEQ,PTUUID,PARTUUID,LOG-SEC)
  name=$(basename "$disk")
  check "lsblk disk-seq is the kernel's" "$(cat /sys/class/block/$name/diskseq)" \
    "$(json "[n['disk-seq'] for n in d['blockdevices'] if n['kname']=='$name'][0]" <<<"$tree")"
  check "lsblk shows the bench's disks, as disks, and nothing else" \
    "$(printf '%s\n' "$(basename "$(readlink /run/systemd/volatile-root)")" "$name" "$(basename "$small")" | sort | sed 's/$/ disk/')" \
    "$(json "'\n'.join(sorted(n['kname'] + ' ' + n['type'] for n in d['blockdevices']))" <<<"$tree")"
  check "lsblk lists partitions in order with blkid's partuuids" \
    "$(for p in 1 2 3; do echo "${name}p$p $(blkid -p -s PART_ENTRY_UUID -o value "${disk}p$p")"; done)" \
    "$(json "'\n'.join(c['kname'] + ' ' + c['partuuid'] for n in d['blockdevices'] if n['kname']=='$name' for c in n['children'])" <<<"$tree")"
  check "lsblk serial, WWN and sector size come from the fixture" "0x5000c500a1b2c3d4 4096" \
    "$(json "[(n['wwn']+' '+str(n['log-sec'])) for n in d['blockdevices'] if n['kname']=='$(basename "$small")'][0]" <<<"$tree")"
  check "the live root resolves to the live disk" "$(readlink /run/systemd/volatile-root)" \
    "$(lsblk --json --nodeps --output MAJ:MIN,PATH,DISK-SEQ,PTUUID /run/systemd/volatile-root | json "d['blockdevices'][0]['path']")"

  # The firmware simulator: its listing read back gives its state again, and
  # a created entry names the partition that sfdisk and blkid describe.
  check "the firmware listing round-trips" ok "$(efibootmgr | python3 -c '
import json, sys
state = json.load(open("/run/testbed/firmware.json"))
seen = {"entries": []}
for line in sys.stdin.read().splitlines():
    key, _, value = line.partition(": ")
    if key == "BootCurrent": seen["boot_current"] = int(value, 16)
    elif key == "BootNext": seen["boot_next"] = int(value, 16)
    elif key == "Timeout": seen["timeout"] = int(value.split()[0])
    elif key == "BootOrder": seen["boot_order"] = [int(n, 16) for n in value.split(",") if n]
    else:
        head, _, path = line.partition("\t")
        seen["entries"].append({"number": int(head[4:8], 16), "active": head[8] == "*",
                                "label": head[10:], "path": path})
state.setdefault("boot_next", None); seen.setdefault("boot_next", None)
print("ok" if all(state[k] == seen[k] for k in seen) else f"{state} != {seen}")')"
  efibootmgr --create-only --bootnum 0007 --disk "$disk" --part 1 \
    --loader '\EFI\systemd\systemd-bootx64.efi' --label Zox >/dev/null
  start_size=$(sfdisk --json "$disk" | json '"0x%x,0x%x" % (d["partitiontable"]["partitions"][0]["start"], d["partitiontable"]["partitions"][0]["size"])')
  check "a created entry routes to the ESP" \
    "$(printf 'Boot0007* Zox\tHD(1,GPT,%s,%s)/File(\\EFI\\systemd\\systemd-bootx64.efi)' \
      "$(blkid -p -s PART_ENTRY_UUID -o value "${disk}p1")" "$start_size")" \
    "$(efibootmgr | grep '^Boot0007')"
  check "the BootOrder variable follows the order" 8 \
    "$(efibootmgr --bootorder 0007,0000 >/dev/null && stat --format=%s /sys/firmware/efi/efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c)"

  # A program that writes a partition refreshes its records, as udev's
  # watch does when the writer closes it: lsblk shows each change at once.
  written=$("$testbed/mkdisk" --size 1G four)p2
  fs_of() { lsblk --json --output FSTYPE,LABEL "$written" | json '" ".join(str(d["blockdevices"][0][k]) for k in ("fstype", "label"))'; }
  while IFS='|' read -r expected command <&3; do
    eval "$command" >/dev/null 2>&1
    check "after $command" "$expected" "$(fs_of)"
  done 3<<ROWS
ext4 written|mkfs.ext4 -q -F -L written $written
ext4 relabelled|tune2fs -L relabelled $written
ext4 relabelled|e2fsck -f -y $written
ext4 relabelled|resize2fs $written
None None|wipefs --all $written
vfat FATW|mkfs.fat -F 32 -n FATW $written
None None|dd if=/dev/zero of=$written bs=1M count=1 conv=notrunc status=none
crypto_LUKS None|printf pw | cryptsetup luksFormat --batch-mode --type=luks2 --pbkdf=pbkdf2 --pbkdf-force-iterations=1000 --key-file=- $written
ROWS

  # The digest reads bytes, not how the image's file system keeps them: a
  # preallocated stretch of a partition that a read brings into the page
  # cache (ext4 then reports it as data) keeps the digest, and so do zeros
  # written where zeros were; one changed byte changes it.
  kept=$("$testbed/mkdisk" --size 1G four)p2
  image=$(python3 -c "import sys; sys.path.insert(0, '$testbed/lib'); import testbed
print(testbed.disks()[testbed.disk_of('$(basename "$kept")')]['image'])")
  at=$(($(cat "/sys/class/block/$(basename "$kept")/start") * 512 + (64 << 20)))
  fallocate --offset "$at" --length $((8 << 20)) "$image"
  untouched=$("$testbed/digest" "$kept")
  while IFS='|' read -r expected command <&3; do
    eval "$command" >/dev/null 2>&1
    now=$("$testbed/digest" "$kept")
    check "the digest after $command" "$expected" "$([[ $now == "$untouched" ]] && echo same || echo changed)"
  done 3<<ROWS
same|dd if=$kept of=/dev/null bs=1M skip=64 count=8 status=none
same|dd if=/dev/zero of=$kept bs=1M seek=100 count=2 conv=notrunc,fsync status=none
changed|printf x | dd of=$kept bs=1 seek=$(((66 << 20) + 5)) conv=notrunc,fsync status=none
ROWS

  # A read-only vfat mount shows what mcopy put on the FAT.
  mkdir -p /run/esp
  mount --types=vfat --options=ro,nodev,nosuid,noexec "${disk}p1" /run/esp
  check "a read-only vfat mount shows the FAT's files" yes \
    "$([[ -f /run/esp/EFI/Microsoft/Boot/bootmgfw.efi ]] && echo yes)"
  check "and is read-only" no "$(touch /run/esp/x 2>/dev/null && echo yes || echo no)"
  check "lsblk shows the vfat mount on its partition" /run/esp \
    "$(lsblk --json --output MOUNTPOINTS "${disk}p1" | json 'd["blockdevices"][0]["mountpoints"][0]')"
  check "findmnt shows it as the partition's vfat with the mount's flags" \
    "$(cat "/sys/class/block/${disk#/dev/}p1/dev") vfat ro,nosuid,nodev,noexec,relatime ro" \
    "$(findmnt --json --mountpoint /run/esp --output MAJ:MIN,FSTYPE,VFS-OPTIONS,FS-OPTIONS |
      json '" ".join([d["filesystems"][0][k] for k in ("maj:min", "fstype", "vfs-options")] + [d["filesystems"][0]["fs-options"].split(",")[0]])')"
  # Undone with the umount system call (Debian's umount, not the shim), as
  # the diagnostics' verified unmount does: neither shows it any more.
  /run/testbed/lower/usr/bin/umount /run/esp
  check "lsblk no longer shows the mount" None \
    "$(lsblk --json --output MOUNTPOINTS "${disk}p1" | json 'd["blockdevices"][0]["mountpoints"][0]')"
  check "findmnt finds nothing there" 1 "$(findmnt --json --mountpoint /run/esp >/dev/null; echo $?)"

  # A fault rule makes its command fail and leaves the others alone.
  echo '[{"match": "/usr/bin/lsblk * /run/systemd/volatile-root", "exit": 3, "stderr": "injected\n"}]' \
    >/run/testbed/faults.json
  status=0
  out=$(lsblk --json --nodeps --output PATH /run/systemd/volatile-root 2>&1) || status=$?
  check "a fault rule fails its command" "3 injected" "$status $out"
  check "and leaves the others alone" 0 "$(lsblk --json --nodeps --output PATH "$disk" >/dev/null; echo $?)"
  echo '[]' >/run/testbed/faults.json
  # A rule's hit counts go with it: the same "times": 1 rule written again,
  # by hand or with the helper, fires again, once; a rule that no command
  # met is reported, and fails the check made for it.
  once='[{"match": "/usr/bin/lsblk * /run/systemd/volatile-root", "exit": 3, "times": 1}]'
  volatile_status() { lsblk --json --nodeps --output PATH /run/systemd/volatile-root >/dev/null 2>&1 && echo 0 || echo $?; }
  for how in written again helper; do
    if [[ $how == helper ]]; then "$testbed/faults" set "$once"; else echo "$once" >/run/testbed/faults.json; fi
    check "a once-only rule $how: nothing fired yet" 1 "$("$testbed/faults" unfired >/dev/null; echo $?)"
    check "a once-only rule $how: fires" 3 "$(volatile_status)"
    check "a once-only rule $how: only once" 0 "$(volatile_status)"
    check "a once-only rule $how: counted as fired" "" "$("$testbed/faults" unfired)"
  done
  "$testbed/faults" set '[{"match": "/usr/bin/lsblk *", "append_stderr": "x", "times": 1},
    {"match": "/usr/bin/zox-no-such-command *", "exit": 1}]'
  volatile_status >/dev/null
  check "the rule that never fired" '{"index": 1, "match": "/usr/bin/zox-no-such-command *", "exit": 1}' \
    "$("$testbed/faults" unfired)"
  zox_checks_before=$zox_checks zox_failures_before=$zox_failures
  check_faults_fired "an unmet fault" >/dev/null
  check "an unmet fault fails the check made for it" 1 "$((zox_failures - zox_failures_before))"
  zox_failures=$zox_failures_before
  "$testbed/faults" clear
  check "cleared" "[]" "$(cat /run/testbed/faults.json)"

  # With the cryptsetup stand-in off, Debian's cryptsetup answers.
  echo '{"cryptsetup_standin": false}' >/run/testbed/knobs.json
  printf 'pw' | cryptsetup luksFormat --batch-mode --type=luks2 --pbkdf=pbkdf2 \
    --pbkdf-force-iterations=1000 --key-file=- "${small}p2"
  check "luksDump reads a real luksFormat header" luks2 \
    "$(cryptsetup luksDump --dump-json-metadata "${small}p2" | json 'd["config"] and "luks2"')"
  echo '{"cryptsetup_standin": true}' >/run/testbed/knobs.json
  status=0
  printf 'wrong' | cryptsetup open --type=luks2 --key-file=- "${small}p2" zox-target-t 2>/dev/null || status=$?
  check "the stand-in refuses a wrong passphrase with 2" 2 "$status"
  printf 'pw' | cryptsetup open --type=luks2 --key-file=- "${small}p2" zox-target-t
  check "the stand-in opens a mapping" b "$(stat -c %F /dev/mapper/zox-target-t | cut -c1)"
  check "lsblk shows it as a crypt child of its partition" "zox-target-t crypt" \
    "$(lsblk --json --tree --output NAME,TYPE "$small" | json '" ".join((d["blockdevices"][0]["children"][1]["children"][0][k]) for k in ("name", "type"))')"
  # Inverted, as util-linux documents it for a real volume: the volume
  # first, its partition as its child, the disk below that.
  majmin() { cat "/sys/class/block/$(basename "$(readlink -f "$1")")/dev"; }
  mapped=$(printf '%d:%d' "$(stat -c 0x%t /dev/mapper/zox-target-t)" "$(stat -c 0x%T /dev/mapper/zox-target-t)")
  check "lsblk --inverse shows the volume over its partition and disk" \
    "{\"blockdevices\": [{\"type\": \"crypt\", \"maj:min\": \"$mapped\", \"ro\": false, \"children\": [{\"type\": \"part\", \"maj:min\": \"$(majmin "${small}p2")\", \"ro\": false, \"children\": [{\"type\": \"disk\", \"maj:min\": \"$(majmin "$small")\", \"ro\": false}]}]}]}" \
    "$(lsblk --json --tree --inverse --output TYPE,MAJ:MIN,RO /dev/mapper/zox-target-t | json 'json.dumps(d)')"
  check "and in a whole inverted listing the volume is the partition's holder" "zox-target-t crypt $(basename "$small")p2" \
    "$(lsblk --json --inverse --output NAME,TYPE | json '" ".join(" ".join([n["name"], n["type"], n["children"][0]["name"]]) for n in d["blockdevices"] if n["type"] == "crypt")')"
  # As the real one, the stand-in refuses to close a volume that is still
  # mounted, and leaves it open.
  mkfs.ext4 -q -F /dev/mapper/zox-target-t
  mkdir -p /run/volume
  mount --types=ext4 /dev/mapper/zox-target-t /run/volume
  status=0
  out=$(cryptsetup close zox-target-t 2>&1) || status=$?
  check "the stand-in refuses to close a mounted volume" "5 Device zox-target-t is still in use." "$status $out"
  check "and leaves it open" b "$(stat -c %F /dev/mapper/zox-target-t | cut -c1)"
  umount /run/volume
  cryptsetup close zox-target-t
  check "and closes it once unmounted" no "$([[ -e /dev/mapper/zox-target-t ]] && echo yes || echo no)"

  # systemd-repart: the dry run numbers its partitions, the deferred phase
  # leaves an empty GPT, the write makes what the dry run showed.
  target=$("$testbed/mkdisk" --size 2G empty)
  defs=/run/definitions
  mkdir -p $defs
  printf '[Partition]\nType=esp\nLabel=Zox ESP\nFormat=vfat\nSizeMinBytes=256M\nSizeMaxBytes=256M\n' \
    >$defs/00-esp.conf
  printf '[Partition]\nType=root-x86-64\nLabel=Zox\nSizeMinBytes=67108864\nCopyBlocks=%s\n' \
    "$(readlink /run/systemd/volatile-root)" >$defs/10-root.conf
  common=(--json=short --pretty=no --no-pager --seed=0f2c1c7a-6f8e-4d0b-9a57-1a2b3c4d5e6f
          --definitions=$defs)
  plan=$(systemd-repart --dry-run=yes "${common[@]}" --empty=force "$target" 2>/dev/null)
  check "the dry run numbers its partitions" "0 1" "$(json "' '.join(str(p['partno']) for p in d)" <<<"$plan")"
  systemd-repart --dry-run=no "${common[@]}" --empty=force --defer-partitions=esp,root-x86-64 \
    "$target" >/dev/null 2>&1
  check "the deferred phase leaves an empty GPT" "gpt 0" \
    "$(sfdisk --json "$target" | json 'd["partitiontable"]["label"], len(d["partitiontable"].get("partitions", []))' | tr -d "(),'")"
  written=$(systemd-repart --dry-run=no "${common[@]}" --empty=refuse --discard=no "$target" 2>/dev/null)
  check "the write makes what the dry run showed" "$plan" "$written"
  check "with nodes and file systems" "vfat ext4" \
    "$(for p in 1 2; do blkid -p -s TYPE -o value "${target}p$p"; done | tr '\n' ' ' | sed 's/ $//')"

  # The init reaps orphans (an init that does not would leave the zombie
  # for good, so waiting for it is no race).
  bash -c 'sleep 0.1 & exit 0'
  for _ in $(seq 100); do
    zombies=$(ps -eo stat= | grep -c '^Z' || true)
    ((zombies == 0)) && break
    sleep 0.1
  done
  check "orphans are reaped" 0 "$zombies"

  # A firmware command that changes nothing, by a fault knob.
  python3 -c 'import json; p="/run/testbed/firmware.json"; s=json.load(open(p)); s["faults"]={"no_change": True}; json.dump(s, open(p, "w"))'
  listing=$(efibootmgr)
  check "a firmware command can change nothing" "$listing" \
    "$(efibootmgr --bootnum 0000 --delete-bootnum >/dev/null; efibootmgr)"

  check_contains "the transcript records the shims' calls" '"argv": ["/usr/bin/lsblk", "--json", "--nodeps"' \
    "$(cat /run/testbed/transcript)"
  finish
  exit
fi

# ---- on the host ---------------------------------------------------------------
need_root

# The runs keep their state (and disk images) below a directory of this
# test, so their loop devices are told apart from those of other processes
# (which come and go meanwhile, as do other benches' state directories).
work=$(mktemp -d)
# A check that failed may have left a killed run's state: swept before the
# directory goes, so no loop device stays attached to a deleted image.
trap '"$testbed/lib/sweep" "$work"; rm -rf "$work"' EXIT
export TMPDIR=$work

# What a run must leave as it found it. The machine bench's image build may
# run beside this test (another checkout, or this one's own bench): its
# package bootstrap mounts /proc, /sys and /dev into the root it is making
# below the machine cache, and those come and go without the testbed.
machine_cache=${ZOX_MACHINE_CACHE:-$HOME/.cache/zox-machine}
host_state() {
  findmnt -rn -o TARGET,SOURCE,FSTYPE | grep -vF "$machine_cache/" | sort
  ls -A /dev | grep -vE '^loop[0-9]+(p[0-9]+)?$'
  ls -A /etc /usr/bin /usr/lib /var/lib /boot /run "$work"
  losetup -a | grep -F "$work" || true
}

# check_unchanged NAME BEFORE: the host state equals BEFORE; shows the
# difference otherwise.
check_unchanged() {
  local difference
  difference=$(diff <(echo "$2") <(host_state)) || true
  check "$1" "" "$difference"
}

before=$(host_state)
status=0
"$testbed/run" bash "$0" || status=$?
check "the checks inside the bench pass" 0 "$status"
check_unchanged "the host is unchanged after a run" "$before"

# The launcher's options: read-only EFI variables, no live disk, a kernel
# command line, recording wrappers.
check "read-only variables, no live disk, a command line, wrappers" \
  "no 5 none console=ttyS0,115200 wrapped" \
  "$("$testbed/run" --efivars=ro --no-live --cmdline=console=ttyS0,115200 --wrap bash -c '
    /usr/bin/test -w /sys/firmware/efi/efivars && echo yes || echo no
    efibootmgr --bootorder 0001 >/dev/null 2>&1; echo $?
    [[ -e /run/systemd/volatile-root ]] && echo live || echo none
    cat /proc/cmdline
    grep -q "\"/usr/bin/test\", \"-w\"" /run/testbed/transcript && echo wrapped' | tr '\n' ' ' | sed 's/ $//')"
check_unchanged "the host is unchanged after a run with options" "$before"

# An interrupted run: the launcher gets SIGTERM while the command holds a
# disk and a mount.
marker=$work/marker
# wait_ready PID: until the command in the bench has touched its marker, or
# the launcher PID has ended.
wait_ready() {
  for _ in $(seq 1200); do
    [[ -e $marker/ready ]] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
}
mkdir "$marker"
"$testbed/run" bash -c '
  disk=$('"$testbed"'/mkdisk linux) && mkdir -p /run/m && mount "${disk}p2" /run/m &&
  touch '"$marker"'/ready && sleep 600' &
launcher=$!
wait_ready $launcher
check "the interrupted command was running" yes "$([[ -e $marker/ready ]] && echo yes)"
rm -f "$marker/ready"
kill -TERM $launcher
status=0
wait $launcher || status=$?
check "an interrupted run reports the signal" 143 "$status"
rmdir "$marker"
check_unchanged "the host is unchanged after an interrupted run" "$before"

# A command that ends with a volume of the cryptsetup stand-in still open:
# the volume's loop device, over a partition node of the bench's own /dev,
# goes with the namespace, and the disk under it too.
mkdir "$marker"
"$testbed/run" --no-live bash -c '
  disk=$('"$testbed"'/mkdisk --size 2G four) &&
  printf pw | cryptsetup luksFormat --batch-mode --type=luks2 --pbkdf=pbkdf2 --pbkdf-force-iterations=1000 \
    --key-file=- "${disk}p2" &&
  printf pw | cryptsetup open --type=luks2 --key-file=- "${disk}p2" left-open &&
  python3 -c "import json; print(json.load(open(\"/run/testbed/mappings.json\"))[\"left-open\"][\"loop\"])" \
    >'"$marker"'/volume && echo "$disk ${disk}p2" >'"$marker"'/disk'
volume=$(cat "$marker/volume" 2>/dev/null || true)
read -r disk_node partition_node <"$marker/disk" || true
check "the volume was left open" yes "$([[ -n $volume && -n $disk_node ]] && echo yes)"
left=""
if [[ -n $volume ]]; then
  current=$(cat "/sys/block/${volume#/dev/}/loop/backing_file" 2>/dev/null || true)
  [[ $current == "$partition_node"* || $current == "${partition_node#/dev}"* ]] && left+=" $volume"
fi
check "no loop device of the open volume stays" "" "$left"
rm -rf "$marker"
check_unchanged "the host is unchanged after a run that left a volume open" "$before"

# A run killed outright (SIGKILL to its whole process group, as a harness
# ends a test that ran too long) cleans up nothing itself: the next
# launcher's sweep releases its loop device and removes its state.
mkdir "$marker"
setsid "$testbed/run" --no-live bash -c '
  '"$testbed"'/mkdisk linux >/dev/null && touch '"$marker"'/ready && sleep 600' &
killed=$!
wait_ready $killed
check "the killed command was running" yes "$([[ -e $marker/ready ]] && echo yes)"
kill -KILL -- "-$killed"
wait $killed 2>/dev/null || true
# The group's other processes die on their own time; the next run comes
# once none of them runs any more (ended ones may stay unreaped).
for _ in $(seq 600); do
  [[ -z $(ps -o stat= -g "$killed" | grep -v '^Z') ]] && break
  sleep 0.1
done
rm -f "$marker/ready"
rmdir "$marker"
check "the killed run left its loop device" 1 "$(losetup -a | grep -cF "$work")"
check "the killed run left its state" 1 "$(ls -d "$work"/zox-testbed.* | wc -l)"
check "the next run starts" 0 "$("$testbed/run" --no-live true; echo $?)"
check_unchanged "the host is unchanged after a killed run and the next start" "$before"
finish
