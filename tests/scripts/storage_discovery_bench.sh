#!/usr/bin/env bash
# Discovery with the real tools on loop disks of the simulated live medium:
# the disk inventory against blockdev, sysfs and sfdisk, the reasons of a
# mounted and of a read-only disk, the live disk kept out of the choices,
# install targets by start sector, a missing live root, the live source's
# file system and size, and the time zone catalogue from the real date
# against Python's zoneinfo, also with the tz database hidden.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
probe=$ZOX_BIN/zox-storage-probe
[[ -x $probe ]] || skip "zox-storage-probe not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  out=/run/testbed/probe
  mkdir -p $out
  # py EXPRESSION FILE: the expression over the probe's JSON (as d).
  py() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($1)" "$2"; }

  # Partitions out of start order in the table, with gaps before, between
  # and after them.
  layout=$(mktemp)
  printf 'label: gpt\n%s\n%s\n%s\n' \
    'start=4194304, size=1GiB, type=L, name="second on disk"' \
    'start=1048576, size=1GiB, type=L, name="first on disk"' \
    'start=8388608, size=100MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B' >"$layout"
  plain=$("$testbed/mkdisk" --size 20G "script:$layout")
  big=$("$testbed/mkdisk" --size 24G --sector 4096 --wwn 0x5000c500a1b2c3d4 four)
  mounted=$("$testbed/mkdisk" --size 20G linux)
  readonly_disk=$("$testbed/mkdisk" --size 20G --read-only windows)
  mbr=$("$testbed/mkdisk" --size 20G mbr)
  mbr_layout=$(mktemp)
  printf 'label: dos\n' >"$mbr_layout"
  empty_mbr=$("$testbed/mkdisk" --size 20G "script:$mbr_layout")
  blank=$("$testbed/mkdisk" --size 16G empty)
  live=$(basename "$(readlink -f /run/systemd/volatile-root)")
  mkdir -p /run/testbed/mnt
  mount "${mounted}p2" /run/testbed/mnt

  "$probe" inventory >$out/inventory.json 2>$out/inventory.log
  check "the inventory was collected" None "$(py 'd.get("error")' $out/inventory.json)"

  # ---- every disk against the kernel's own figures ----
  for disk in "$plain" "$big" "$mounted" "$readonly_disk" "$mbr" "$empty_mbr" "$blank" "/dev/$live"; do
    name=$(basename "$disk")
    pick="[x for x in d['disks'] if x['kname']=='$name'][0]"
    check "$name: size is blockdev's" "$(blockdev --getsize64 "$disk")" "$(py "$pick['size']" $out/inventory.json)"
    check "$name: sector size is blockdev's" "$(blockdev --getss "$disk")" "$(py "$pick['log_sec']" $out/inventory.json)"
    check "$name: disk sequence number is sysfs's" "$(cat /sys/class/block/$name/diskseq)" \
      "$(py "$pick['disk_seq']" $out/inventory.json)"
    check "$name: device number is sysfs's" "$(cat /sys/class/block/$name/dev)" \
      "$(py "$pick['maj_min']" $out/inventory.json)"
    expected=$(for part in $(ls /sys/class/block/$name/ | grep -E "^${name}p[0-9]+$" | sort -V); do
      echo "$part $(blockdev --getsize64 /dev/$part) $(cat /sys/class/block/$part/start) $(cat /sys/class/block/$part/dev)"
    done)
    check "$name: partitions, sizes, starts and numbers are sysfs's" "$expected" \
      "$(py "''.join('%s %d %d %s\n' % (p['kname'], p['size'], p['start'], p['maj_min']) for p in $pick['partitions'])" \
        $out/inventory.json)"
  done

  # ---- reasons and choices ----
  reason() { py "[x['reason'] for x in d['disks'] if x['kname']=='$(basename "$1")'][0]" $out/inventory.json; }
  check "the live disk is the only source disk" "['$live']" "$(py "d['source_disks']" $out/inventory.json)"
  check "the live disk's reason" "Installer source / live-root ancestor" "$(reason "/dev/$live")"
  check "a disk with a mounted partition" "Mounted filesystem or active swap" "$(reason "$mounted")"
  check "a losetup -r disk" "Read-only device" "$(reason "$readonly_disk")"
  check "its partitions are read-only" "[1, 1, 1]" \
    "$(py "[p['read_only'] for x in d['disks'] if x['path']=='$readonly_disk' for p in x['partitions']]" $out/inventory.json)"
  check "idle GPT disks are ready for a free area" "[(None, 1), (None, 1)]" \
    "$(py "[(x['reason'], x['gpt_ready']) for x in d['disks'] if x['path'] in ('$plain', '$big')]" $out/inventory.json)"
  check "a disk without a table may be overwritten but is not GPT-ready" "(None, 1, 0)" \
    "$(py "[(x['reason'], x['eligible'], x['gpt_ready']) for x in d['disks'] if x['path']=='$blank'][0]" $out/inventory.json)"
  # An MBR's disk identifier (8 hex digits) and its partitions' types and
  # PARTUUIDs are no UUIDs, so a real MBR disk has no identity to be
  # recognised by later, with or without partitions.
  check "an MBR disk with a partition" "('Incomplete or unsafe device identity', 0)" \
    "$(py "[(x['reason'], x['eligible']) for x in d['disks'] if x['path']=='$mbr'][0]" $out/inventory.json)"
  check "an empty MBR disk" "('Incomplete or unsafe device identity', 0)" \
    "$(py "[(x['reason'], x['eligible']) for x in d['disks'] if x['path']=='$empty_mbr'][0]" $out/inventory.json)"
  check "the live disk is in disks" 1 "$(py "sum(x['kname']=='$live' for x in d['disks'])" $out/inventory.json)"
  check "choices are every other disk, in order" \
    "$(py "[(x['id'], x['label'], x['reason']) for x in d['disks'] if x['kname']!='$live']" $out/inventory.json)" \
    "$(py "[(c['id'], c['label'], c['detail']) for c in d['choices']]" $out/inventory.json)"

  # ---- install targets ----
  # Each disk's targets by start; partitions and gaps where sfdisk puts them.
  targets_of() { py "[(t['start'], t['size'], t['is_partition']) for t in d['targets'] if t['disk_id']==[x['id'] for x in d['disks'] if x['path']=='$1'][0]]" $out/inventory.json; }
  sfdisk_areas() {  # partitions and gaps of a GPT disk by start, in its sectors
    python3 - "$1" <<'EOF'
import json, subprocess, sys
disk = sys.argv[1]
table = json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True, check=True).stdout)
areas = [(p["start"], p["size"], 1) for p in table["partitiontable"].get("partitions", [])]
free = subprocess.run(["sfdisk", "-F", disk], capture_output=True, check=True).stdout.decode().splitlines()
rows = False
for line in free:
    if line.split()[:1] == ["Start"]:
        rows = True
    elif rows and line.strip():
        start, end, sectors = (int(x) for x in line.split()[:3])
        areas.append((start, sectors, 0))
print(sorted(areas))
EOF
  }
  for disk in "$plain" "$big"; do
    check "$(basename "$disk"): targets by start equal sfdisk's partitions and gaps" \
      "$(sfdisk_areas "$disk")" "$(targets_of "$disk")"
  done
  check "a gap before the first partition comes first" "0 2048" \
    "$(py "' '.join(str(x) for x in [(t['is_partition'], t['start']) for t in d['targets'] if t['disk_id']==[x['id'] for x in d['disks'] if x['path']=='$plain'][0]][0])" $out/inventory.json)"
  check "4096-byte sectors: the ESP's area" "[256, 66560]" \
    "$(py "[[t['start'], t['size']] for t in d['targets'] if t['disk_id']=='wwn:0x5000c500a1b2c3d4' and t['is_partition']][0]" $out/inventory.json)"
  partuuids=$(for p in 1 2 3; do blkid -p -s PART_ENTRY_UUID -o value "${plain}p$p"; done | sort)
  check "partition targets carry the table's PARTUUIDs" "$partuuids" \
    "$(py "'\n'.join(sorted(t['partuuid'].lower() for t in d['targets'] if t['is_partition'] and t['disk_id']==[x['id'] for x in d['disks'] if x['path']=='$plain'][0]))" $out/inventory.json)"
  reasons_of() { py "sorted(set(t['reason'] for t in d['targets'] if t['disk_id']==[x['id'] for x in d['disks'] if x['path']=='$1'][0]))" $out/inventory.json; }
  check "the mounted disk's targets carry its reason" "['Mounted filesystem or active swap']" "$(reasons_of "$mounted")"
  check "the read-only disk's targets are read-only partitions" "['Read-only partition']" "$(reasons_of "$readonly_disk")"
  check "MBR partitions carry the disk's reason, and no gaps are offered" \
    "[('Incomplete or unsafe device identity', 0)]" \
    "$(py "[(t['reason'], t['is_partition']) for t in d['targets'] if t['disk_id']==[x['id'] for x in d['disks'] if x['path']=='$mbr'][0]]" $out/inventory.json)"
  umount /run/testbed/mnt

  # ---- no live root ----
  mv /run/systemd/volatile-root /run/systemd/volatile-root.away
  "$probe" inventory >$out/missing.json 2>$out/missing.log
  mv /run/systemd/volatile-root.away /run/systemd/volatile-root
  check "a missing volatile-root" SourceDeviceQueryFailed "$(py 'd.get("error")' $out/missing.json)"

  # ---- the live source before it is copied ----
  "$probe" source >$out/source.json 2>$out/source.log
  check "the live source's size is blockdev's" \
    "$(blockdev --getsize64 "$(readlink -f /run/systemd/volatile-root)")" "$(py 'd.get("size", d.get("error"))' $out/source.json)"
  source_case() {  # source_case NAME ERROR FAULTS
    echo "$3" >/run/testbed/faults.json
    "$probe" source >$out/source-fault.json 2>>$out/source.log
    echo '[]' >/run/testbed/faults.json
    check "the live source: $1" "$2" "$(py 'd.get("error")' $out/source-fault.json)"
  }
  source_case "another file system" SourceIsNotExt4 '[{"match": "/usr/bin/blkid --probe *", "stdout": "squashfs\n"}]'
  source_case "blkid finds nothing" CommandFailed '[{"match": "/usr/bin/blkid --probe *", "exit": 2}]'
  source_case "a size of no whole sectors" InvalidSourceSize \
    '[{"match": "/usr/bin/blockdev --getsize64 *", "stdout": "1000\n"}]'

  # ---- time zones with the real date ----
  # Debian's date itself, not the recording wrapper: one start per zone.
  mount --bind /run/testbed/lower/usr/bin/date /usr/bin/date
  "$probe" timezones >$out/zones.json 2>$out/zones.log
  umount /usr/bin/date
  check "the catalogue was built" None "$(py 'd.get("error")' $out/zones.json)"
  check "the database version is tzdata.zi's" "$(head -1 /usr/share/zoneinfo/tzdata.zi | sed 's/^# version //')" \
    "$(py 'd.get("tzdb_version")' $out/zones.json)"
  check "every zone of tzdata.zi is listed" \
    "$(awk '$1=="Z"{print $2} $1=="L"{print $3}' /usr/share/zoneinfo/tzdata.zi | sort -u | wc -l)" \
    "$(py 'len(d.get("zones", []))' $out/zones.json)"
  check "every zone's local time and offset agree with zoneinfo" "" "$(python3 - $out/zones.json <<'EOF'
import datetime, json, sys, zoneinfo
d = json.load(open(sys.argv[1]))
t = datetime.datetime.strptime(d["utc_clock"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
for z in d["zones"]:
    local = t.astimezone(zoneinfo.ZoneInfo(z["name"]))
    minutes = int(local.utcoffset().total_seconds() // 60)
    offset = "%s%02d:%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60, abs(minutes) % 60)
    want = (local.strftime("%Y-%m-%d"), local.strftime("%H:%M:%S"), offset, local.hour * 60 + local.minute)
    got = (z["date"], z["time"], z["utc_offset"], z["local_minutes"])
    # date writes an offset of unknown sign (the abbreviation "-00") as -00:00.
    if z["abbreviation"] == "-00" and z["utc_offset"] == "-00:00":
        got = (z["date"], z["time"], "+00:00", z["local_minutes"])
    if want != got:
        print(z["name"], want, got)
EOF
)"

  # The zone list answered, the database hidden: the version line fails.
  echo '[{"match": "/usr/bin/timedatectl list-timezones*", "stdout": "Etc/UTC\nEurope/Berlin\n"}]' \
    >/run/testbed/faults.json
  mount -t tmpfs -o mode=0755 tmpfs /usr/share/zoneinfo
  "$probe" timezones >$out/hidden.json 2>$out/hidden.log
  umount /usr/share/zoneinfo
  echo '[]' >/run/testbed/faults.json
  check "tzdata.zi hidden" CommandFailed "$(py 'd.get("error")' $out/hidden.json)"
  check_contains "the version command was the one that failed" \
    "subprocess=finished operation=inventory_tzdb_version status=exited exit_code=1" "$(cat $out/hidden.log)"

  rm -f "$layout" "$mbr_layout"
  finish
fi

in_testbed --wrap
