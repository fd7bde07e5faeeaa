#pragma once

namespace zox {

// The whole installer program: runtime set-up, the mode argument and the run
// of that mode. Returns the process exit status.
int installer_main(int argc, char** argv, char** envp);

}  // namespace zox
