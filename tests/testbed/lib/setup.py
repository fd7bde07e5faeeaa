"""Fills the bench's fresh namespaces (run by lib/enter.sh, after the mounts):
device nodes, the /usr/sbin links, the shims, the live medium's files and its
source disk, and the simulated firmware."""

import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testbed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.dirname(HERE)
FIXTURES = os.path.join(TESTBED, "fixtures")
SHIMS = os.path.join(TESTBED, "shims")

SBIN_TOOLS = ["blkid", "blockdev", "e2fsck", "tune2fs", "resize2fs", "wipefs", "mkfs.fat",
              "usermod", "groupmod", "chpasswd", "chroot", "visudo", "cryptsetup"]

# Shims that live elsewhere than /usr/bin.
SHIM_PLACES = {"installer-log": "/usr/lib/zox/installer-log"}

# Programs that write block devices: each is recorded and refreshes the
# records of the disks it wrote, as udev would after its close.
DEVICE_WRITERS = ["mkfs.ext4", "mkfs.fat", "wipefs", "dd", "e2fsck", "tune2fs", "resize2fs"]

# Programs the product runs that no shim replaces; with --wrap each gets a
# recording pass-through wrapper.
WRAPPED = ["blkid", "blockdev",
           "findmnt", "umount", "systemd-firstboot", "usermod", "groupmod", "chpasswd", "visudo",
           "systemctl", "getent", "curl", "date", "journalctl", "bsdtar", "install", "sync",
           "sha256sum", "head", "test", "stat", "rmdir", "mkdir", "sfdisk", "partx", "chroot",
           "shred", "cat"]


def make_dev():
    nodes = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
             ("urandom", 1, 9), ("tty", 5, 0), ("ptmx", 5, 2)]
    for name, major, minor in nodes:
        os.mknod(f"/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(f"/dev/{name}", 0o666)
    os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
    os.symlink("/proc/self/fd", "/dev/fd")
    for number, name in enumerate(["stdin", "stdout", "stderr"]):
        os.symlink(f"/proc/self/fd/{number}", f"/dev/{name}")
    os.makedirs("/dev/mapper")
    os.makedirs("/dev/disk")


def link_sbin_tools():
    for tool in SBIN_TOOLS:
        if os.path.exists(f"/usr/sbin/{tool}") and not os.path.lexists(f"/usr/bin/{tool}"):
            os.symlink(f"/usr/sbin/{tool}", f"/usr/bin/{tool}")


def install(source, destination, mode=0o755):
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    if os.path.lexists(destination):
        os.unlink(destination)
    shutil.copyfile(source, destination)
    os.chmod(destination, mode)


def install_shims(wrap):
    install(os.path.join(HERE, "testbed.py"), "/usr/lib/zox-testbed/testbed.py", 0o644)
    shimmed = set()
    for entry in sorted(os.listdir(SHIMS)):
        if not entry.endswith(".py"):
            continue
        name = entry[:-3]
        install(os.path.join(SHIMS, entry), SHIM_PLACES.get(name, f"/usr/bin/{name}"))
        shimmed.add(name)
    for name in DEVICE_WRITERS:
        install(os.path.join(HERE, "writer.py"), f"/usr/bin/{name}")
        shimmed.add(name)
    if wrap:
        for name in WRAPPED:
            if name not in shimmed:
                install(os.path.join(HERE, "passthrough.py"), f"/usr/bin/{name}")


def live_files():
    os.makedirs("/etc/zox", exist_ok=True)
    write("/etc/zox/variant", "intel\n")
    write("/etc/machine-id", "4f1c2b7a9d3e4c5fa6b7c8d9e0f1a2b3\n")
    os.makedirs("/var/lib/iwd", exist_ok=True)
    os.chmod("/var/lib/iwd", 0o700)
    os.makedirs("/boot/EFI/Zox", exist_ok=True)
    write("/boot/EFI/Zox/zox.efi", "MZ zox unified kernel image stand-in\n")
    os.makedirs("/boot/provision", exist_ok=True)
    keys = []
    for name in ("admin", "backup"):
        key = f"{testbed.BED}/ssh-{name}"
        testbed.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                     f"{name}@zox-testbed", "-f", key])
        with open(key + ".pub") as f:
            keys.append(f.read())
    write("/boot/provision/authorized_keys", "".join(keys))


# Programs the installation runs inside the copied system (chroot), taken
# from this machine with every library ldd names; and the modules they load.
LIVE_PROGRAMS = ["sh", "true", "id", "getent", "visudo"]
LIVE_MODULES = ["/usr/libexec/sudo/sudoers.so", "/usr/lib/x86_64-linux-gnu/security/pam_unix.so"]


def merged_usr(path):
    for top in ("/lib64/", "/lib/", "/bin/", "/sbin/"):
        if path.startswith(top):
            return "/usr" + path
    return path


def live_programs(tree):
    """What the installation's checks run inside the copied image: the
    programs, sudo's policy plugin and the password module, with their
    libraries; and the modes and owners the checks expect."""
    os.makedirs(tree + "/usr/lib64", exist_ok=True)
    os.makedirs(tree + "/root", mode=0o700, exist_ok=True)
    libraries = set()
    for name in LIVE_PROGRAMS:
        # Debian's own program, not a shim or wrapper of the bench.
        source = os.path.realpath(testbed.real(name))
        install(source, f"{tree}/usr/bin/{name}")
        libraries.add(source)
    for module in LIVE_MODULES:
        install(module, tree + module, 0o644)
        libraries.add(module)
    needed = set()
    for binary in sorted(libraries):
        output = subprocess.run(["/usr/bin/ldd", binary], capture_output=True, text=True).stdout
        for line in output.splitlines():
            for word in line.split():
                if word.startswith("/"):
                    needed.add(word)
    for library in sorted(needed):
        target = tree + merged_usr(library)
        if not os.path.exists(target):
            install(os.path.realpath(library), target, 0o755)
    for path in ("/etc/sudoers", "/etc/sudoers.d/10-wheel", "/etc/sudoers.d/20-zox-support"):
        os.chmod(tree + path, 0o440)
    for path in ("/etc/shadow", "/etc/gshadow"):
        os.chmod(tree + path, 0o600)
    for directory, _, files in os.walk(tree + "/home/zox"):
        os.chown(directory, 1000, 1000)
        for name in files:
            os.chown(os.path.join(directory, name), 1000, 1000)


def live_medium():
    """The live system's root: an ext4 image made from the fixture tree,
    attached as a loop disk that /run/systemd/volatile-root points at."""
    tree = f"{testbed.BED}/live-root"
    shutil.copytree(os.path.join(FIXTURES, "live-root"), tree, symlinks=True)
    live_programs(tree)
    efi = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
    if os.path.exists(efi):
        install(efi, tree + efi, 0o644)
    images = os.path.join(os.environ["ZOX_TESTBED_HOST"], "images")
    os.makedirs(images, exist_ok=True)
    image = os.path.join(images, "live-root.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    testbed.run(["mkfs.ext4", "-q", "-F", "-L", "zox-live", "-d", tree, image])
    device = testbed.attach(image, identity={"serial": "ZOXLIVE0001", "model": "Zox Live USB",
                                              "role": "live"})
    testbed.refresh(os.path.basename(device))
    os.symlink(device, "/run/systemd/volatile-root")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def main():
    make_dev()
    link_sbin_tools()
    install_shims(os.environ.get("ZOX_TESTBED_WRAP") == "1")
    testbed.store(testbed.FAULTS, [])
    testbed.store(testbed.KNOBS, {"cryptsetup_standin": True})
    testbed.store(testbed.DISKS, {})
    with open(testbed.BED + "/host", "w") as f:
        f.write(os.environ["ZOX_TESTBED_HOST"] + "\n")
    shutil.copyfile(os.path.join(FIXTURES, "keymaps.txt"), testbed.BED + "/keymaps.txt")
    live_files()
    if os.environ.get("ZOX_TESTBED_EFIVARS") != "none":
        firmware = testbed.load(os.path.join(FIXTURES, "firmware.json"), {})
        testbed.store(testbed.FIRMWARE, firmware)
        testbed.write_boot_order_variable(firmware)
    if os.environ.get("ZOX_TESTBED_LIVE") == "1":
        live_medium()


if __name__ == "__main__":
    main()
