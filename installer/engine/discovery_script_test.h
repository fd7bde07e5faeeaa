#pragma once
// The commands discovery runs before it asks iwd, answered as the live
// system answers them: two keyboard layouts and one time zone.

#include "tests/fakes/scripted_runner.h"

namespace zox {

inline void script_choices(fakes::ScriptedRunner& scripted) {
  scripted.on({"/usr/bin/localectl", "list-keymaps", "--no-pager"}, {.stdout_text = "de\nus\n"});
  scripted.on({"/usr/bin/timedatectl", "list-timezones", "--no-pager"}, {.stdout_text = "Etc/UTC\n"});
  scripted.on({"/usr/bin/head", "--lines=1", "/usr/share/zoneinfo/tzdata.zi"}, {.stdout_text = "# version 2025b\n"});
  scripted.on({"/usr/bin/date", "--utc", "+%s\t%Y-%m-%dT%H:%M:%SZ"},
              {.stdout_text = "1700000000\t2023-11-14T22:13:20Z\n"});
  scripted.on({"/usr/bin/env", "--ignore-environment", "LC_ALL=C", "TZ=Etc/UTC", "/usr/bin/date",
               "--date=@1700000000", "+%Y-%m-%d\t%H:%M:%S\t%:z\t%Z\t%H:%M"},
              {.stdout_text = "2023-11-14\t22:13:20\t+00:00\tUTC\t22:13\n"});
}

}  // namespace zox
