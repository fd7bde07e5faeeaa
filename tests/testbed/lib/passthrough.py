#!/usr/bin/python3
"""A recording pass-through: notes the call in the bench's transcript, applies
a matching fault rule, and runs Debian's program from the untouched layer."""

import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

testbed.shim_main(testbed.pass_through)
