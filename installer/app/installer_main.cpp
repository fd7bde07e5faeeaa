/*
 * Forwards the process's arguments and environment to installer_main and exits with its status.
 */
#include "installer/app/entry_point.h"

int main(int argc, char** argv, char** envp) { return zox::installer_main(argc, argv, envp); }
