#!/usr/bin/python3
"""umount: the real one, except for the paths listed in the knob
"umount_fail", whose unmount fails as a busy one does. Forgets simulated
vfat mounts it ends."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def umount(argv, stdin):
    failing = testbed.knob("umount_fail", [])
    for arg in argv[1:]:
        if arg in failing:
            return 32, "", f"umount: {arg}: target is busy.\n"
    status = testbed.pass_through(argv, stdin)
    if status == 0:
        targets = {os.path.realpath(a) for a in argv[1:] if a.startswith("/")}
        with testbed.Locked(testbed.VFAT_MOUNTS, {}) as mounts:
            for target in list(mounts.value):
                if target in targets or f"/dev/{mounts.value[target]['name']}" in targets:
                    del mounts.value[target]
    return status


testbed.shim_main(umount)
