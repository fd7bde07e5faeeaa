#!/usr/bin/python3
"""bootctl: Debian 12's knows --no-variables but not the newer --variables=no,
and insists on a vfat ESP (this kernel has none). The shim translates the
flag and runs the real one with SYSTEMD_RELAX_ESP_CHECKS=1."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def bootctl(argv, stdin):
    args = ["--no-variables" if a == "--variables=no" else a for a in argv[1:]]
    os.environ["SYSTEMD_RELAX_ESP_CHECKS"] = "1"
    return testbed.pass_through([argv[0]] + args, stdin)


testbed.shim_main(bootctl)
