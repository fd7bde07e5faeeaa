#!/usr/bin/python3
"""udevadm without a udev daemon: "settle" and "trigger --action=change
--settle DEVICE" bring the kernel's partitions, the private /dev and the udev
records of the bench's disks up to date, which is what the product waits for
them to do."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def udevadm(argv, stdin):
    args = argv[1:]
    if not args:
        return 2, "", "udevadm: missing command\n"
    if args[0] == "settle":
        testbed.refresh()
        return 0, "", ""
    if args[0] == "trigger":
        devices = [a for a in args[1:] if not a.startswith("-")]
        for device in devices:
            disk = testbed.disk_of(os.path.basename(os.path.realpath(device)))
            if disk:
                testbed.refresh(disk)
        return 0, "", ""
    return 2, "", f"udevadm: '{args[0]}' is not simulated by the bench\n"


testbed.shim_main(udevadm)
