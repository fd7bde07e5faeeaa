#!/usr/bin/python3
"""pacman (none on Debian): answers the package query the product makes."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def pacman(argv, stdin):
    args = argv[1:]
    if args[:1] in (["--query"], ["-Q"]):
        installed = testbed.knob("pacman_packages", {"pacman": "6.1.0-3"})
        out, missing = "", ""
        for name in args[1:]:
            if name in installed:
                out += f"{name} {installed[name]}\n"
            else:
                missing += f"error: package '{name}' was not found\n"
        return (1 if missing else 0), out, missing
    return 1, "", "error: only --query is simulated by the bench\n"


testbed.shim_main(pacman)
