#!/usr/bin/python3
"""cryptsetup stand-in: this kernel has no device-mapper, so "open" and
"close" are simulated while the knob "cryptsetup_standin" is on (the
default); everything else, and everything when it is off, is Debian's
cryptsetup (luksFormat and luksDump work on loop partitions here).

open checks the passphrase with the real "open --test-passphrase" (exit 2
on a wrong one) and makes /dev/mapper/NAME a loop device over the partition
from the data offset that luksDump reports: the plain view of a volume whose
content the bench wrote unencrypted behind the header (as the
systemd-repart shim does). close detaches it, and refuses as the real one
does (exit 5, "still in use") while the volume is held: mounted, or opened
exclusively by another program."""

import errno
import json
import os
import stat
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

# Actions that write the device's header: each is followed by a refresh of
# its disk's records, as udev's watch gives it after the close. (Opening
# and closing a volume, and the dumps, leave the device as it was.)
WRITING = {"luksFormat", "luksAddKey", "luksRemoveKey", "luksChangeKey", "luksKillSlot", "luksErase",
           "erase", "luksHeaderRestore", "repair", "convert", "config", "token", "reencrypt"}


def open_volume(args, stdin):
    positional = [a for a in args[1:] if not a.startswith("-")]
    if len(positional) != 2:
        return 1, "", "cryptsetup: open needs a device and a name\n"
    device, name = positional
    check = [a for a in args if a not in ("--allow-discards", "--persistent", "--readonly")]
    check = [a for a in check if a not in positional] + ["--test-passphrase", device]
    tested = testbed.run([testbed.real("cryptsetup")] + check, stdin=stdin, check=False)
    if tested.returncode != 0:
        return tested.returncode, tested.stdout, tested.stderr
    if os.path.exists(f"/dev/mapper/{name}"):
        return 5, "", f"Device {name} already exists.\n"
    dump = json.loads(testbed.run(["cryptsetup", "luksDump", "--dump-json-metadata", device]).stdout)
    offset = int(dump["segments"]["0"]["offset"])
    argv = ["losetup", "--find", "--show", "--offset", str(offset)]
    if "--readonly" in args:
        argv.append("--read-only")
    with testbed.SpareLoopNodes():
        loop = testbed.run(argv + [device]).stdout.decode().strip()
        # Recorded for the launcher's detach in case close never comes,
        # with the partition's number: the host sees the node's path only
        # while the bench's /dev exists.
        rdev = os.stat(device).st_rdev
        with open(testbed.host_loops_file(), "a") as f:
            f.write(f"{loop} {os.path.realpath(device)} {os.major(rdev)}:{os.minor(rdev)}\n")
        rdev = os.stat(loop).st_rdev
    os.mknod(f"/dev/mapper/{name}", 0o660 | stat.S_IFBLK, rdev)
    with testbed.Locked(testbed.MAPPINGS, {}) as mappings:
        mappings.value[name] = {"loop": loop,
                                "device": os.path.basename(os.path.realpath(device))}
    return 0, "", ""


def held(path):
    """Whether something holds the volume's device: a mounted file system
    claims it exclusively (in whatever mount namespace), so an exclusive
    open of it fails. A loop device detached while held would only be
    cleared once released, and the close would seem to have worked."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_EXCL | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.EBUSY:
            return True
        raise
    os.close(fd)
    return False


def close_volume(args):
    positional = [a for a in args[1:] if not a.startswith("-")]
    if len(positional) != 1:
        return 1, "", "cryptsetup: close needs a name\n"
    name = positional[0]
    with testbed.Locked(testbed.MAPPINGS, {}) as mappings:
        mapping = mappings.value.get(name)
        if mapping is None:
            return 4, "", f"Device {name} is not active.\n"
        if held(f"/dev/mapper/{name}"):
            return 5, "", f"Device {name} is still in use.\n"
        mappings.value.pop(name)
        result = testbed.run(["losetup", "--detach", f"/dev/mapper/{name}"], check=False)
        if result.returncode != 0:
            mappings.value[name] = mapping
            return 5, "", f"Device {name} is still in use.\n"
    os.unlink(f"/dev/mapper/{name}")
    return 0, "", ""


def cryptsetup(argv, stdin):
    args = argv[1:]
    command = next((a for a in args if not a.startswith("-")), None)
    if testbed.knob("cryptsetup_standin", True):
        if command == "open":
            rest = args[args.index("open"):]
            options = [a for a in args if a.startswith("-") and args.index(a) < args.index("open")]
            return open_volume(rest[:1] + options + rest[1:], stdin)
        if command == "close":
            return close_volume(args[args.index("close"):])
    status = testbed.pass_through(argv, stdin)
    if command in WRITING:
        testbed.refresh_written(args)
    return status


testbed.shim_main(cryptsetup)
