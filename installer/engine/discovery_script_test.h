#pragma once
// What discovery meets in tests: the commands it runs before it asks iwd,
// answered as the live system answers them (two keyboard layouts and one
// time zone), and an iwd whose station never finishes a scan.

#include <optional>
#include <utility>

#include "installer/engine/connect_peers_test.h"
#include "tests/fakes/fake_iwd_session.h"
#include "tests/fakes/private_bus.h"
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

// A system bus of the test's own, exported to this process and the programs
// it starts, with the fake iwd's station on it; a scan there never ends.
struct EndlessScanIwd {
  std::optional<PrivateBus> bus;
  std::optional<FakeIwdSession> iwd;

  EndlessScanIwd() {
    auto started = PrivateBus::start(BusKind::system);
    if (!started) return;
    bus.emplace(std::move(*started));
    bus->export_address();
    iwd.emplace(peer_station_lines("") + "scanning_polls 1000000\n");
  }
  bool ready() const { return iwd && iwd->ready(); }
};

}  // namespace zox
