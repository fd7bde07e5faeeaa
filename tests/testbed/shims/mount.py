#!/usr/bin/python3
"""mount: this kernel has no vfat. A vfat mount is simulated:
- read-only: the FAT's real content, extracted with mcopy into a private
  directory that is bound read-only on the mount point;
- read-write: a directory registered for the device (seeded from the FAT
  the first time) is bound on the mount point; later mounts of the same
  device, read-only ones included, show that directory, so what the product
  wrote stays visible;
- either way the mount's own flags (nodev, nosuid, noexec...) are set on
  the bind, and lsblk and findmnt show it as the partition's vfat.
Other types go to the real mount. With the knob "mount_exclusive" a mount of
a partition first opens its whole disk with O_EXCL, as a kernel mount
would, and fails when that open fails."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

VFAT = testbed.BED + "/vfat"


def parse(args):
    fstype, options, positional = None, "", []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in ("-t", "--types") and i + 1 < len(args):
            fstype, i = args[i + 1], i + 1
        elif arg.startswith("--types="):
            fstype = arg[len("--types="):]
        elif arg in ("-o", "--options") and i + 1 < len(args):
            options, i = args[i + 1], i + 1
        elif arg.startswith("--options="):
            options = arg[len("--options="):]
        elif arg == "--":
            positional += args[i + 1:]
            break
        elif not arg.startswith("-"):
            positional.append(arg)
        i += 1
    return fstype, options.split(",") if options else [], positional


def exclusive_open(device):
    name = os.path.basename(os.path.realpath(device))
    disk = testbed.disk_of(name)
    if not disk or disk == name or not testbed.knob("mount_exclusive", False):
        return None
    try:
        fd = os.open(f"/dev/{disk}", os.O_RDONLY | os.O_EXCL)
    except OSError as error:
        return f"mount: {device}: cannot open /dev/{disk} exclusively: {error.strerror}\n"
    os.close(fd)
    return None


def extract(device, directory):
    os.makedirs(directory, exist_ok=True)
    env = {"MTOOLS_SKIP_CHECK": "1", "PATH": "/usr/bin"}
    listing = testbed.run(["mdir", "-b", "-i", device, "::/"], check=False, env=env)
    if listing.returncode != 0:
        raise testbed.ShimError(f"wrong fs type, bad option, bad superblock on {device}", 32)
    if listing.stdout.strip():
        testbed.run(["mcopy", "-s", "-n", "-m", "-i", device, "::/*", directory], env=env)


# The per-mount flags a kernel mount applies; a bind takes them only on
# its remount.
MOUNT_FLAGS = ("ro", "nodev", "nosuid", "noexec", "noatime", "nodiratime", "relatime")


def bind(source, target, options, name):
    testbed.run(["mount", "--bind", source, target])
    flags = [option for option in options if option in MOUNT_FLAGS]
    if flags:
        testbed.run(["mount", "-o", "remount,bind," + ",".join(flags), target])
    # lsblk and findmnt show the mount as the partition's vfat, as for a
    # kernel mount.
    with testbed.Locked(testbed.VFAT_MOUNTS, {}) as mounts:
        mounts.value[os.path.realpath(target)] = {"name": name, "source": os.path.realpath(source),
                                                  "read_only": "ro" in options}


def mount(argv, stdin):
    fstype, options, positional = parse(argv[1:])
    if len(positional) == 2:
        refused = exclusive_open(positional[0])
        if refused:
            return 32, "", refused
    if fstype != "vfat" or len(positional) != 2:
        return testbed.pass_through(argv, stdin)
    device, target = positional
    name = os.path.basename(os.path.realpath(device))
    if not os.path.exists(device):
        return 32, "", f"mount: {target}: special device {device} does not exist.\n"
    registered = os.path.join(VFAT, name)
    read_only = "ro" in options
    if read_only and not os.path.isdir(registered):
        with testbed.Locked(testbed.BED + "/vfat-count.json", {"n": 0}) as count:
            count.value["n"] += 1
            snapshot = os.path.join(testbed.BED, "vfat-ro", f"{name}-{count.value['n']}")
        extract(device, snapshot)
        bind(snapshot, target, options, name)
        return 0
    if not os.path.isdir(registered):
        extract(device, registered)
    bind(registered, target, options, name)
    return 0


testbed.shim_main(mount)
