#!/usr/bin/python3
"""/usr/bin/zox-support stand-in: the medium's support program. The filter
replaces the marker ZOXSECRET (a stand-in for whatever the real one
removes) with "[filtered]". The mode comes from the knob "zox_support" in
/run/testbed/knobs.json: "ok" (default) or "fail" (every request exits 1)."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def zox_support(argv, stdin):
    if testbed.knob("zox_support", "ok") == "fail":
        return 1, "", "zox-support: failed (bench knob)\n"
    args = argv[1:]
    if args == ["--debug-filter"]:
        return 0, (stdin or b"").replace(b"ZOXSECRET", b"[filtered]"), ""
    if args == ["--debug-live-identity"]:
        return 0, "image=zox-live\nversion=bench\nvariant=intel\n", ""
    if args == ["--debug-hardware"]:
        return 0, "machine=bench\ncpu=virtual\ngraphics=intel\n", ""
    return 2, "", "zox-support: unknown request\n"


testbed.shim_main(zox_support)
