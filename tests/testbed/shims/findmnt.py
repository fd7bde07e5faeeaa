#!/usr/bin/python3
"""findmnt: the real one, with the bench's simulated vfat mounts shown as a
kernel with vfat shows them. Such a mount is a bind of a directory on the
bench's tmpfs (see the mount shim), which the real findmnt reports as that
tmpfs; in --json answers the shim reports it as the partition's file
system instead: "maj:min" and "source" of the partition, "fstype" vfat,
"fsroot" "/", and the file system's options as vfat's own, read-only when
the mount was made read-only. The per-mount options ("vfs-options") are the
bind's real ones, which the mount shim set as asked. Answers for people
(no --json) are the real findmnt's."""

import json
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

# What Linux shows for a vfat mounted with its defaults, after ro or rw.
VFAT_OPTIONS = "fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,errors=remount-ro"
DEFAULT_COLUMNS = ["TARGET", "SOURCE", "FSTYPE", "OPTIONS"]
HELPERS = ("TARGET", "VFS-OPTIONS")


def as_vfat(node, record):
    name = record["name"]
    fs_options = ("ro," if record["read_only"] else "rw,") + VFAT_OPTIONS
    node["fstype"] = "vfat"
    node["maj:min"] = testbed.read_sys(f"/sys/class/block/{name}/dev")
    node["source"] = f"/dev/{name}"
    node["fsroot"] = "/"
    node["fs-options"] = fs_options
    node["options"] = node.get("vfs-options", "") + "," + VFAT_OPTIONS


def rewrite(nodes, mounts, wanted):
    out = []
    for node in nodes:
        record = mounts.get(node.get("target"))
        if record:
            as_vfat(node, record)
        shaped = {column.lower(): node.get(column.lower()) for column in wanted}
        if "children" in node:
            shaped["children"] = rewrite(node["children"], mounts, wanted)
        out.append(shaped)
    return out


def findmnt(argv, stdin):
    args = argv[1:]
    if "--json" not in args and "-J" not in args:
        return testbed.pass_through(argv, stdin)
    mounts = testbed.live_vfat_mounts()
    index, columns = testbed.split_output(args)
    wanted = [c for c in (columns or DEFAULT_COLUMNS) if c]
    asked = list(wanted)
    for helper in HELPERS:
        if helper not in (c.upper() for c in asked):
            asked.append(helper)
    if index is None:
        args = args + ["--output", ",".join(asked)]
    else:
        args = testbed.with_columns(args, index, asked)
    result = testbed.run([testbed.real("findmnt")] + args, check=False)
    if result.returncode != 0 or not result.stdout.strip():
        return result.returncode, result.stdout, result.stderr
    tree = json.loads(result.stdout)
    tree["filesystems"] = rewrite(tree.get("filesystems", []), mounts, wanted)
    return 0, json.dumps(tree, indent=3) + "\n", result.stderr


testbed.shim_main(findmnt)
