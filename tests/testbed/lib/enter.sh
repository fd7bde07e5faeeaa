# The first process of the bench's namespaces (run by tests/testbed/run):
# builds the simulated live medium and then becomes the reaper that runs the
# command. Everything mounted here belongs to the private mount namespace.
set -euo pipefail
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

bed=/run/testbed
lib=$ZOX_TESTBED/lib

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p $bed/lower $bed/overlay /run/udev/data /run/systemd

# Each overlay keeps the untouched directory reachable under
# /run/testbed/lower, where shims and pass-through wrappers find the real
# programs.
for dir in /usr/bin /usr/lib /etc /var/lib /boot; do
  name=${dir#/}
  name=${name//\//-}
  mkdir -p "$bed/lower$dir" "$bed/overlay/$name/upper" "$bed/overlay/$name/work"
  mount --bind "$dir" "$bed/lower$dir"
  mount -o remount,bind,ro "$bed/lower$dir"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$bed/overlay/$name/upper,workdir=$bed/overlay/$name/work" "$dir"
done

# A private /dev: the standard nodes, the caller's terminals, and of the
# block devices only the bench's own loop devices (added by the attach
# helper and tests/testbed/refresh).
mkdir -p $bed/host-pts
mount --bind /dev/pts $bed/host-pts
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
mkdir -p /dev/pts /dev/shm
mount --move $bed/host-pts /dev/pts
rmdir $bed/host-pts
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm

# EFI variables: a directory the product can test for writability, filled
# by the set-up and the firmware simulator.
if [[ $ZOX_TESTBED_EFIVARS != none ]]; then
  mount -t tmpfs -o mode=0755 tmpfs /sys/firmware
  mkdir -p /sys/firmware/efi/efivars
  mount -t tmpfs -o mode=0755 tmpfs /sys/firmware/efi/efivars
fi

# The kernel command line the live system was booted with, when given.
if [[ -n ${ZOX_TESTBED_CMDLINE:-} ]]; then
  printf '%s\n' "$ZOX_TESTBED_CMDLINE" >$bed/cmdline
  mount --bind $bed/cmdline /proc/cmdline
fi

export PATH=/usr/bin:/usr/sbin
/usr/bin/python3 "$lib/setup.py"
if [[ $ZOX_TESTBED_EFIVARS == ro ]]; then
  mount -o remount,ro /sys/firmware/efi/efivars
fi

exec /usr/bin/python3 "$lib/reaper.py" "$@"
