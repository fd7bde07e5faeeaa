#!/usr/bin/python3
"""timedatectl: the real one needs systemd as PID 1. "list-timezones" prints
the zone and link names of /usr/share/zoneinfo/tzdata.zi, sorted, as the
real one lists them; anything else fails as timedatectl does here."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def timedatectl(argv, stdin):
    if len(argv) > 1 and argv[1] == "list-timezones":
        names = set()
        with open("/usr/share/zoneinfo/tzdata.zi") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2 and fields[0] == "Z":
                    names.add(fields[1])
                elif len(fields) >= 3 and fields[0] == "L":
                    names.add(fields[2])
        return 0, "".join(name + "\n" for name in sorted(names)), ""
    return 1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"


testbed.shim_main(timedatectl)
