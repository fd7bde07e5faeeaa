"""Shared pieces of the bench: where its state lives, the real programs under
the overlays, the transcript, fault rules, and the bench's own loop disks.

Used by tests/testbed/{mkdisk,refresh}, the set-up and every shim (which finds
this module under /usr/lib/zox-testbed inside the bench).
"""

import fcntl
import fnmatch
import hashlib
import json
import os
import re
import select
import stat
import subprocess
import sys
import threading
import time

BED = "/run/testbed"
LOWER = BED + "/lower"
TRANSCRIPT = BED + "/transcript"
FAULTS = BED + "/faults.json"
FAULT_HITS = BED + "/fault-hits.json"
KNOBS = BED + "/knobs.json"
DISKS = BED + "/disks.json"
UDEV_DATA = "/run/udev/data"
# Simulated state the kernel would otherwise show: open encrypted volumes
# (name -> {"loop", "device"}) and vfat mounts (mount point -> {"name": the
# partition's name, "source": the bound directory, "read_only"}).
MAPPINGS = BED + "/mappings.json"
VFAT_MOUNTS = BED + "/vfat-mounts.json"


def real(name: str) -> str:
    """The untouched Debian program: the lower /usr/bin, else /usr/sbin."""
    for path in (f"{LOWER}/usr/bin/{name}", f"/usr/sbin/{name}"):
        if os.path.exists(path):
            return path
    raise FileNotFoundError(name)


def run(argv, stdin=None, check=True, env=None) -> subprocess.CompletedProcess:
    """Runs a real program with its outputs captured."""
    argv = list(argv)
    if not argv[0].startswith("/"):
        argv[0] = real(argv[0])
    result = subprocess.run(argv, input=stdin, capture_output=True, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {result.returncode}: "
                           f"{result.stderr.decode(errors='replace').strip()}")
    return result


# ---- locked JSON state files ------------------------------------------------

class Locked:
    """A JSON file read and rewritten under an exclusive lock."""

    def __init__(self, path, default):
        self.path = path
        self.default = default

    def __enter__(self):
        self.lock = open(self.path + ".lock", "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.value = load(self.path, self.default)
        return self

    def __exit__(self, kind, *_):
        if kind is None:
            store(self.path, self.value)
        self.lock.close()


def load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def store(path, value):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def knob(name, default=None):
    return load(KNOBS, {}).get(name, default)


def unescape_mount_path(text):
    """A path as mountinfo writes it, with its octal escapes undone."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)


def live_vfat_mounts():
    """The simulated vfat mounts that the caller's mount namespace still
    has: mount point -> record. A record stays behind when the bind is
    undone by the umount system call (the product's verified unmount) rather
    than the umount program, and the mounts live in the namespace that made
    them; so a record counts only where mountinfo shows a mount at its mount
    point whose root is its bound directory."""
    records = load(VFAT_MOUNTS, {})
    if not records:
        return {}
    seen = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            root, target = unescape_mount_path(fields[3]), unescape_mount_path(fields[4])
            record = records.get(target)
            if record and root != "/" and record["source"].endswith(root):
                seen.add(target)
    return {target: record for target, record in records.items() if target in seen}


def split_output(args):
    """The index of the --output (-o) value in args and its column list, as
    lsblk and findmnt take it; (None, None) without one."""
    for i, arg in enumerate(args):
        if arg in ("--output", "-o") and i + 1 < len(args):
            return i + 1, args[i + 1].split(",")
        if arg.startswith("--output="):
            return i, arg[len("--output="):].split(",")
    return None, None


def with_columns(args, index, columns):
    """args with the --output value at index replaced by columns."""
    value = ",".join(columns)
    args = list(args)
    args[index] = "--output=" + value if args[index].startswith("--output=") else value
    return args


# ---- transcript and fault rules -----------------------------------------------

# A caller that keeps standard input open without writing (a test script's
# inherited pipe) must not hang a shim: after this long without data the
# shim stops reading and passes the rest through as it comes.
STDIN_SILENCE_SECONDS = 1.0


class Input(bytes):
    """What was read from standard input; `complete` is False when the
    writer went quiet before closing it."""
    complete = True


def read_stdin():
    """Standard input, or None when it is a terminal (never read)."""
    try:
        if os.isatty(0):
            return None
    except OSError:
        return None
    chunks = []
    complete = True
    while True:
        ready, _, _ = select.select([0], [], [], STDIN_SILENCE_SECONDS)
        if not ready:
            complete = False
            break
        try:
            chunk = os.read(0, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    data = Input(b"".join(chunks))
    data.complete = complete
    return data


def record(argv, stdin):
    entry = {"argv": argv, "stdin": None if stdin is None else len(stdin)}
    if stdin is not None and not getattr(stdin, "complete", True):
        entry["stdin_open"] = True
    line = json.dumps(entry)
    fd = os.open(TRANSCRIPT, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def read_rules():
    """The fault rules and the identity of the file they came from. Tests
    replace the rules by writing the file (also with the same text again):
    a new inode, size, modification or change time or content is a new set
    of rules."""
    for _ in range(20):
        try:
            with open(FAULTS, "rb") as f:
                info = os.fstat(f.fileno())
                text = f.read()
        except FileNotFoundError:
            return [], None
        identity = [info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns,
                    hashlib.sha256(text).hexdigest()]
        if not text.strip():
            return [], identity
        try:
            return json.loads(text), identity
        except ValueError:
            # Caught between a writer's truncation and its write.
            time.sleep(0.01)
    raise ShimError(f"{FAULTS} is not a JSON list of rules")


def fault_hits(hits, identity):
    """The hit counts of the rules with this identity (index -> count),
    from the locked record; counts of replaced rules are dropped."""
    if hits.value.get("rules") != identity:
        hits.value = {"rules": identity, "hits": {}}
    return hits.value["hits"]


def matching_fault(argv):
    """The first fault rule whose pattern matches the command line, counting
    its use; rules with "times" stop matching once used up. The counts
    belong to the rules they were counted for: replacing the rules starts
    them again from zero."""
    rules, identity = read_rules()
    if not rules:
        return None
    line = " ".join(argv)
    with Locked(FAULT_HITS, {}) as record:
        hits = fault_hits(record, identity)
        for index, rule in enumerate(rules):
            if not fnmatch.fnmatchcase(line, rule.get("match", "")):
                continue
            used = hits.get(str(index), 0)
            if "times" in rule and used >= rule["times"]:
                continue
            hits[str(index)] = used + 1
            return rule
    return None


def set_faults(rules):
    """Replaces the fault rules (under a new inode, so the change is seen
    even within one clock tick) and drops the counts of the old ones."""
    with Locked(FAULT_HITS, {}) as record:
        tmp = f"{FAULTS}.{os.getpid()}.tmp"
        with open(tmp, "w") as f:
            json.dump(rules, f)
            f.write("\n")
        os.replace(tmp, FAULTS)
        _, identity = read_rules()
        record.value = {"rules": identity, "hits": {}}


def unfired_faults():
    """(index, rule) of each current rule that no command has met yet."""
    rules, identity = read_rules()
    with Locked(FAULT_HITS, {}) as record:
        hits = dict(fault_hits(record, identity))
    return [(index, rule) for index, rule in enumerate(rules) if not hits.get(str(index))]


REPLACING = ("exit", "stdout", "stderr")


def emit(data, stream):
    if not data:
        return
    if isinstance(data, str):
        data = data.encode()
    stream.buffer.write(data)
    stream.flush()


def shim_main(body):
    """Runs one shim: records the call, applies a fault rule, then the body,
    which gets (argv, stdin bytes or None) and returns (status, stdout,
    stderr) or an int when it wrote its own output."""
    argv = [os.path.abspath(sys.argv[0])] + sys.argv[1:]
    data = read_stdin()
    record(argv, data)
    rule = matching_fault(argv)
    global CURRENT_RULE
    CURRENT_RULE = rule
    if rule and rule.get("delay"):
        time.sleep(float(rule["delay"]))
    if rule and any(key in rule for key in REPLACING):
        emit(rule.get("stdout", ""), sys.stdout)
        emit(rule.get("stderr", ""), sys.stderr)
        sys.exit(int(rule.get("exit", 0)))
    try:
        outcome = body(argv, data)
    except ShimError as error:
        outcome = (error.status, b"", f"{os.path.basename(argv[0])}: {error}\n")
    if isinstance(outcome, int):
        status = outcome
    else:
        status, out, err = outcome
        emit(out, sys.stdout)
        emit(err, sys.stderr)
    if rule:
        emit(rule.get("append_stdout", ""), sys.stdout)
        emit(rule.get("append_stderr", ""), sys.stderr)
        if "append_exit" in rule:
            status = int(rule["append_exit"])
        if rule.get("delay_after"):
            # The command has taken effect; it only answers late.
            sys.stdout.flush()
            sys.stderr.flush()
            time.sleep(float(rule["delay_after"]))
    sys.exit(status)


class ShimError(Exception):
    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


CURRENT_RULE = None

# The real program of a rule with "delay_child", started late by a child of
# the shim that holds the devices it names open meanwhile: what a tool that
# forks leaves behind when its caller is killed.
DELAYED_START = """import os, sys, time
paths = [a[3:] if a.startswith("of=") else a for a in sys.argv[3:]]
held = [os.open(p, os.O_RDONLY) for p in paths if p.startswith("/dev/")]
time.sleep(float(sys.argv[1]))
os.execv(sys.argv[2], sys.argv[2:])
"""


def pass_through(argv, stdin, program=None):
    """Runs the real program with the caller's outputs and the input the shim
    read, followed by whatever still comes."""
    program = program or real(os.path.basename(argv[0]))
    command = [program] + argv[1:]
    if CURRENT_RULE and CURRENT_RULE.get("delay_child"):
        command = [sys.executable, "-c", DELAYED_START, str(CURRENT_RULE["delay_child"])] + command
    if stdin is None:
        return subprocess.run(command).returncode
    child = subprocess.Popen(command, stdin=subprocess.PIPE)

    def feed():
        try:
            child.stdin.write(stdin)
            if not getattr(stdin, "complete", True):
                while chunk := os.read(0, 1 << 16):
                    child.stdin.write(chunk)
            child.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    status = child.wait()
    return status


# ---- the bench's loop disks -------------------------------------------------

def disks():
    """kname -> {"image", "serial", "wwn", "model", "sector"} of the bench's disks."""
    return load(DISKS, {})


def host_directory():
    """The launcher's directory on the host. The product's diagnostics run
    their programs with a minimal environment, so the stand-ins they start
    read it from the bench's state instead."""
    host = os.environ.get("ZOX_TESTBED_HOST")
    if host:
        return host
    with open(BED + "/host") as f:
        return f.read().strip()


def host_loops_file():
    return os.path.join(host_directory(), "loops")


LOOP_CTL_GET_FREE = 0x4C82


def attach(image, sector=512, identity=None, read_only=False):
    """Attaches an image as a loop disk with partition scanning (read-only,
    as `losetup -r` does, when asked) and returns its path. The device is
    recorded for the launcher's detach before it is used, so an interrupted
    run still releases it."""
    image = os.path.realpath(image)
    for _ in range(50):
        with open("/dev/loop-control", "rb", buffering=0) as control:
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        device = f"/dev/loop{number}"
        existed = os.path.exists(device)
        make_node(device, 7, number)
        with open(host_loops_file(), "a") as f:
            f.write(f"{device} {image}\n")
        argv = [real("losetup"), "--partscan", "--sector-size", str(sector)]
        argv += ["--read-only"] if read_only else []
        argv += [device, image]
        result = subprocess.run(argv, capture_output=True)
        if result.returncode == 0:
            break
        # Another process took the free device first: its node goes again, so
        # the private /dev never shows a device of someone else's, and the
        # bench asks for another one.
        if not existed:
            try:
                os.unlink(device)
            except FileNotFoundError:
                pass
        time.sleep(0.05)
    else:
        raise RuntimeError(f"cannot attach {image}: {result.stderr.decode().strip()}")
    name = os.path.basename(device)
    with Locked(DISKS, {}) as state:
        entry = {"image": image, "sector": sector}
        entry.update(identity or {})
        state.value[name] = entry
    return device


def make_node(path, major, minor):
    want = os.makedev(major, minor)
    try:
        st = os.stat(path)
        if stat.S_ISBLK(st.st_mode) and st.st_rdev == want:
            return
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.mknod(path, 0o660 | stat.S_IFBLK, want)


def sysfs_partitions(name):
    """Partition names of a disk as sysfs lists them, in number order."""
    base = f"/sys/class/block/{name}"
    parts = []
    for entry in os.listdir(base):
        if entry.startswith(name) and os.path.exists(f"{base}/{entry}/partition"):
            parts.append((int(read_sys(f"{base}/{entry}/partition")), entry))
    return [entry for _, entry in sorted(parts)]


def read_sys(path, default=None):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def disk_of(name):
    """The bench disk a block device name belongs to (itself or its parent)."""
    bench = disks()
    if name in bench:
        return name
    for disk in bench:
        if name.startswith(disk + "p") and name[len(disk) + 1:].isdigit():
            return disk
    return None


def refresh(only=None):
    """Makes the private /dev and the udev database match sysfs for the
    bench's disks (or one of them)."""
    bench = disks()
    for disk, entry in bench.items():
        if only and disk != only:
            continue
        if not os.path.exists(f"/sys/class/block/{disk}/loop/backing_file"):
            continue
        # This kernel reads no partition table itself: partx tells it about
        # added, removed and resized partitions. partx -u deletes and adds
        # every partition again, which drops a read-only flag set with
        # blockdev --setro; a kernel that reads its tables keeps it, so the
        # flag is set again on each partition that is still where it was.
        read_only = read_only_partitions(disk)
        run(["partx", "-u", f"/dev/{disk}"], check=False)
        parts = sysfs_partitions(disk)
        if any(not os.path.exists(f"/dev/{part}") for part in parts):
            run(["partx", "-a", f"/dev/{disk}"], check=False)
            parts = sysfs_partitions(disk)
        for name in [disk] + parts:
            major, minor = read_sys(f"/sys/class/block/{name}/dev").split(":")
            make_node(f"/dev/{name}", int(major), int(minor))
        for name in parts:
            if read_only.get(name) == partition_place(name):
                set_read_only(f"/dev/{name}")
        forget_stale_nodes(disk, parts)
        probes = probe_all([disk] + parts)
        table = write_udev_record(disk, entry, probes[disk], {})
        # udev gives partitions the table fields of their disk.
        inherited = {key: value for key, value in table.items()
                     if key in ("ID_PART_TABLE_TYPE", "ID_PART_TABLE_UUID")}
        for name in parts:
            write_udev_record(name, entry, probes[name], inherited)


def refresh_written(args):
    """After a program wrote the devices in args (paths, or dd's "of="):
    refreshes the bench's disks they belong to, a volume of the cryptsetup
    stand-in counting as its partition."""
    mappings = load(MAPPINGS, {})
    done = set()
    for arg in args:
        path = arg[len("of="):] if arg.startswith("of=") else arg
        if not path.startswith("/dev/"):
            continue
        name = os.path.basename(path)
        if path.startswith("/dev/mapper/") and name in mappings:
            name = mappings[name]["device"]
        else:
            name = os.path.basename(os.path.realpath(path))
        disk = disk_of(name)
        if disk and disk not in done:
            done.add(disk)
            refresh(disk)


BLKROSET = 0x125D


def partition_place(name):
    """A partition's start and size in 512-byte units, as sysfs shows them."""
    base = f"/sys/class/block/{name}"
    return read_sys(f"{base}/start"), read_sys(f"{base}/size")


def read_only_partitions(disk):
    """name -> place of each partition of the disk that is read-only."""
    return {name: partition_place(name) for name in sysfs_partitions(disk)
            if read_sys(f"/sys/class/block/{name}/ro") == "1"}


def set_read_only(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, BLKROSET, (1).to_bytes(4, sys.byteorder))
    finally:
        os.close(fd)


def forget_stale_nodes(disk, parts):
    for entry in os.listdir("/dev"):
        if entry.startswith(disk + "p") and entry not in parts:
            os.unlink(f"/dev/{entry}")


def probe_all(names):
    """blkid's udev properties of each device; the probes run side by side."""
    children = {name: subprocess.Popen([real("blkid"), "-p", "-o", "udev", f"/dev/{name}"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                for name in names}
    probes = {}
    for name, child in children.items():
        out, _ = child.communicate()
        probes[name] = dict(line.split("=", 1) for line in out.decode().splitlines()
                            if "=" in line)
    return probes


def write_udev_record(name, identity, probed, inherited):
    """Writes the udev database record lsblk reads for one device; returns
    its properties."""
    dev = read_sys(f"/sys/class/block/{name}/dev")
    properties = dict(probed)
    for key, value in inherited.items():
        properties.setdefault(key, value)
    lines = [f"I:{int(time.monotonic() * 1e6)}"]
    lines += [f"E:{key}={value}" for key, value in properties.items()]
    for key, field in (("ID_SERIAL", "serial"), ("ID_SERIAL_SHORT", "serial"),
                       ("ID_WWN", "wwn"), ("ID_WWN_WITH_EXTENSION", "wwn"),
                       ("ID_MODEL", "model")):
        if identity.get(field):
            lines.append(f"E:{key}={identity[field]}")
    lines.append("E:SUBSYSTEM=block")
    lines.append(f"E:DEVNAME=/dev/{name}")
    path = f"{UDEV_DATA}/b{dev}"
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".tmp", path)
    return properties


# ---- simulated firmware ---------------------------------------------------------

FIRMWARE = BED + "/firmware.json"
EFIVARS = "/sys/firmware/efi/efivars"
BOOT_ORDER_VARIABLE = EFIVARS + "/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"


def write_boot_order_variable(state):
    """Keeps the BootOrder variable's file as the firmware has it: absent
    when no order is set, else 4 attribute bytes and 2 bytes per number."""
    order = state.get("boot_order")
    if order is None:
        try:
            os.unlink(BOOT_ORDER_VARIABLE)
        except FileNotFoundError:
            pass
        return
    data = (7).to_bytes(4, "little") + b"".join(n.to_bytes(2, "little") for n in order)
    with open(BOOT_ORDER_VARIABLE, "wb") as f:
        f.write(data)


class SpareLoopNodes:
    """Nodes for the free loop devices while a real tool needs to make loop
    devices of its own (systemd-repart formats through one); removed again
    afterwards, so the private /dev keeps only the bench's disks."""

    def __enter__(self):
        self.made = []
        numbers = [int(n[4:]) for n in os.listdir("/sys/block") if n[4:].isdigit() and n.startswith("loop")]
        top = max(numbers, default=-1)
        for number in list(range(top + 1 + 8)):
            path = f"/dev/loop{number}"
            if not os.path.exists(path):
                make_node(path, 7, number)
                self.made.append(path)
        return self

    def __exit__(self, *_):
        bench = disks()
        for path in self.made:
            if os.path.basename(path) not in bench:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass


def notify(*assignments):
    """Sends one datagram to NOTIFY_SOCKET, as the real tool would."""
    if os.environ.get("NOTIFY_SOCKET"):
        subprocess.run([real("systemd-notify"), "--no-block", *assignments],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
