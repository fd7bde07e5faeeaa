#!/usr/bin/python3
"""umount: the real one, except for the paths listed in the knob
"umount_fail", whose unmount fails as a busy one does."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def umount(argv, stdin):
    failing = testbed.knob("umount_fail", [])
    for arg in argv[1:]:
        if arg in failing:
            return 32, "", f"umount: {arg}: target is busy.\n"
    return testbed.pass_through(argv, stdin)


testbed.shim_main(umount)
