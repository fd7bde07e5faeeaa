#!/usr/bin/python3
"""grub-install stand-in (no GRUB here): writes EFI/<id>/grubx64.efi below
--efi-directory and grub/ below --boot-directory, as the real one leaves
them."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def grub_install(argv, stdin):
    options = dict(a[2:].split("=", 1) for a in argv[1:] if a.startswith("--") and "=" in a)
    if options.get("target") != "x86_64-efi" or "efi-directory" not in options:
        return 1, "", "grub-install: only --target=x86_64-efi with --efi-directory is simulated\n"
    loader_dir = os.path.join(options["efi-directory"], "EFI", options.get("bootloader-id", "grub"))
    os.makedirs(loader_dir, exist_ok=True)
    with open(os.path.join(loader_dir, "grubx64.efi"), "wb") as f:
        f.write(b"MZ grub stand-in\n")
    grub = os.path.join(options.get("boot-directory", "/boot"), "grub", "x86_64-efi")
    os.makedirs(grub, exist_ok=True)
    with open(os.path.join(grub, "core.efi"), "wb") as f:
        f.write(b"MZ grub core stand-in\n")
    return 0, "", "Installing for x86_64-efi platform.\nInstallation finished. No error reported.\n"


testbed.shim_main(grub_install)
