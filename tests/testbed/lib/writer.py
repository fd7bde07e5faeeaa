#!/usr/bin/python3
"""A program that writes block devices (mkfs, wipefs, dd, e2fsck, tune2fs,
resize2fs): recorded and faulted like every shim, run from the untouched
layer, and afterwards the udev records of the bench's disks it was given are
refreshed, as udev's watch re-reads a device that a writer closed."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def write(argv, stdin):
    status = testbed.pass_through(argv, stdin)
    testbed.refresh_written(argv[1:])
    return status


testbed.shim_main(write)
