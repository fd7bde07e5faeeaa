#!/usr/bin/python3
"""lsblk as the live medium's newer util-linux answers it.

Debian's lsblk has no DISK-SEQ column: the shim drops it from --output, runs
the real lsblk and adds "disk-seq" from sysfs (null where the kernel has
none). The bench's loop disks are reported as type "disk", every other loop
device is hidden, so the product sees the fixture disks as real ones. The
machine's own disks differ from machine to machine and are never targets:
they are hidden too, unless the knob "lsblk_show_host" is set."""

import json
import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

HELPERS = ("KNAME", "TYPE")
# The loop devices behind the stand-in's open volumes: shown as the volumes.
VOLUMES = {os.path.basename(m["loop"]) for m in testbed.load(testbed.MAPPINGS, {}).values()}


def disk_seq(kname):
    text = testbed.read_sys(f"/sys/class/block/{kname}/diskseq")
    return int(text) if text and text.isdigit() else None


def partition_number(kname):
    """A partition's number from its sysfs entry; children that are not
    partitions come after them."""
    text = testbed.read_sys(f"/sys/class/block/{kname}/partition") if kname else None
    return int(text) if text and text.isdigit() else 1 << 32


def reshape(node, wanted, bench, show_host, crypt):
    """The node with keys in the requested order, the disk-seq added, the
    helper columns removed again; None for a hidden device. The loop device
    behind a volume that the cryptsetup stand-in opened and that was named
    by its mapper path (`crypt`: loop kname -> mapping name) is that volume."""
    kind = node.get("type")
    kname = node.get("kname") or ""
    if kname in bench:
        kind = "disk"
    elif kname in crypt:
        kind = "crypt"
    elif kind == "loop" or not (show_host or testbed.disk_of(kname) or kname in VOLUMES):
        return None
    out = {}
    for column in wanted:
        key = column.lower()
        if key == "disk-seq":
            out[key] = disk_seq(node.get("kname"))
        elif key == "type":
            out[key] = kind
        elif key == "path" and kname in crypt:
            out[key] = f"/dev/mapper/{crypt[kname]}"
        elif key == "name" and kname in crypt:
            out[key] = crypt[kname]
        else:
            out[key] = node.get(key)
    if "children" in node:
        # The kernel lists a disk's partitions in an order that depends on
        # their names' hashes, so on which loop device a fixture got; in
        # number order the fixtures read the same on every run.
        ordered = sorted(node["children"], key=lambda child: partition_number(child.get("kname")))
        children = [reshape(child, wanted, bench, True, crypt) for child in ordered]
        out["children"] = [child for child in children if child is not None]
    return out


def mounts_of(maj_min):
    """Mount points of a device number, as lsblk lists them ([null] for none)."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[2] == maj_min:
                points.append(fields[4].encode().decode("unicode_escape"))
    return points or [None]


def add_simulated_state(tree, wanted, inverse):
    """What a kernel with vfat and device-mapper would show and the bench's
    stand-ins cannot: an open encrypted volume as a "crypt" child of its
    partition (with the mounts of the loop device behind it), or with
    --inverse as a device of its own whose child is its partition; and
    simulated vfat mounts as mount points of their partition."""
    nodes = {}

    def index(items):
        for node in items:
            nodes[node.get("kname")] = node
            index(node.get("children", []))

    index(tree.get("blockdevices", []))
    for target, record in testbed.live_vfat_mounts().items():
        node = nodes.get(record["name"])
        if node is None:
            continue
        if "mountpoints" in node:
            node["mountpoints"] = [m for m in node["mountpoints"] or [] if m] + [target]
        if "mountpoint" in node and not node["mountpoint"]:
            node["mountpoint"] = target
    for name, mapping in testbed.load(testbed.MAPPINGS, {}).items():
        parent = nodes.get(mapping["device"])
        if parent is None:
            continue
        loop = os.path.basename(mapping["loop"])
        child = {column.lower(): None for column in wanted}
        child.update({k: v for k, v in nodes.get(loop, {}).items() if k != "children"})
        child.update({"name": name, "kname": loop, "type": "crypt"})
        if "path" in child:
            child["path"] = f"/dev/mapper/{name}"
        if loop not in nodes and "mountpoints" in child:
            child["mountpoints"] = mounts_of(testbed.read_sys(f"/sys/class/block/{loop}/dev"))
        if not inverse:
            parent.setdefault("children", []).append(child)
            continue
        # Inverted, the leaves come first: the volume takes its partition's
        # place at the top, with the partition (and its disk) below it.
        top = tree.get("blockdevices", [])
        if parent in top:
            child["children"] = [parent]
            top[top.index(parent)] = child


def backing_tree(args, mapper_path, mapping):
    """What the real lsblk shows inverted for the partition behind a volume
    of the stand-in, asked with the same arguments: the volume's children,
    as a kernel lists the device-mapper's slaves."""
    partition = f"/dev/{mapping['device']}"
    argv = [partition if arg == mapper_path else arg for arg in args]
    result = testbed.run([testbed.real("lsblk")] + argv, check=False)
    if result.returncode != 0:
        return []
    return json.loads(result.stdout).get("blockdevices", [])


def lsblk(argv, stdin):
    args = argv[1:]
    index, columns = testbed.split_output(args)
    json_output = "--json" in args or "-J" in args
    if index is None or not json_output:
        # Output for people: the real lsblk, limited to the bench's disks
        # when no device was named.
        if not any(arg.startswith("/") for arg in args):
            argv = argv + [f"/dev/{n}" for n in sorted(testbed.disks())]
        return testbed.pass_through(argv, stdin)
    wanted = [c for c in columns if c]
    real_columns = [c for c in wanted if c.upper() != "DISK-SEQ"]
    for helper in HELPERS:
        if helper not in (c.upper() for c in real_columns):
            real_columns.append(helper)
    args = testbed.with_columns(args, index, real_columns)
    result = testbed.run([testbed.real("lsblk")] + args, check=False)
    if result.returncode != 0:
        return result.returncode, result.stdout, result.stderr
    tree = json.loads(result.stdout)
    inverse = "--inverse" in args or "-s" in args
    add_simulated_state(tree, wanted, inverse)
    bench = testbed.disks()
    show_host = testbed.knob("lsblk_show_host", False)
    # A volume named by its mapper path is shown as the kernel would show
    # it; in a whole listing it appears only as its partition's child (or
    # inverted, as its partition's holder).
    named = {os.path.basename(arg) for arg in args if arg.startswith("/dev/mapper/")}
    mappings = testbed.load(testbed.MAPPINGS, {})
    crypt = {os.path.basename(m["loop"]): name for name, m in mappings.items() if name in named}
    if inverse:
        for node in tree.get("blockdevices", []):
            name = crypt.get(node.get("kname"))
            if name:
                node["children"] = backing_tree(args, f"/dev/mapper/{name}", mappings[name])
    devices = [reshape(node, wanted, bench, show_host, crypt) for node in tree.get("blockdevices", [])]
    tree["blockdevices"] = [node for node in devices if node is not None]
    text = json.dumps(tree, indent=3) + "\n"
    return 0, text, result.stderr


testbed.shim_main(lsblk)
