#!/usr/bin/python3
"""pacman-conf (none on Debian): prints a repository's settings from the
bench's knob "pacman_repositories"."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

DEFAULT = {"core": {"Server": ["https://mirror.zox.invalid/core/os/x86_64"]},
           "extra": {"Server": ["https://mirror.zox.invalid/extra/os/x86_64"]}}


def pacman_conf(argv, stdin):
    args = argv[1:]
    repositories = testbed.knob("pacman_repositories", DEFAULT)
    if len(args) >= 3 and args[0] == "--repo":
        repository = repositories.get(args[1])
        if repository is None:
            return 1, "", f"error: repo '{args[1]}' not configured\n"
        values = repository.get(args[2], [])
        return 0, "".join(v + "\n" for v in values), ""
    return 1, "", "error: only --repo NAME KEY is simulated by the bench\n"


testbed.shim_main(pacman_conf)
