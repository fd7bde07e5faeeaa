// deps: zox_storage
// The time zone catalogue runs one date process per zone, one after the
// other, on the backend worker: several hundred processes. What it adds to
// those processes must stay small. Goal: the catalogue over the full zone
// list of this machine's tz database within 2 times a shell loop that runs
// the same commands (the zone list, the version line, the UTC clock and one
// `env ... date` per zone) in the same binary (compare the two rows).
//
// timedatectl needs systemd as PID 1, which this machine lacks; both sides
// take the zone list from awk over tzdata.zi instead, as the simulated live
// medium does.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "base/runtime.h"
#include "installer/log/diagnostic_queue.h"
#include "installer/process/command_runner.h"
#include "installer/storage/choice_lists.h"

extern char** environ;

namespace {

constexpr const char* kZoneListProgram = "/usr/bin/awk";
constexpr const char* kZoneListScript = "$1==\"Z\"{print $2} $1==\"L\"{print $3}";
constexpr const char* kTzdata = "/usr/share/zoneinfo/tzdata.zi";

void discard(void*, const char*, size_t) noexcept {}

// The real runner, with the zone list taken from tzdata.zi.
zox::Result<zox::CommandResult> run_with_zone_list(void*, const zox::CommandSpec& spec) {
  if (spec.argv.empty() || spec.argv[0] != "/usr/bin/timedatectl") return zox::subprocess_run(spec);
  zox::CommandSpec listing = spec;
  listing.argv = {kZoneListProgram, kZoneListScript, kTzdata};
  return zox::subprocess_run(listing);
}

void BM_TimezoneCatalogue(benchmark::State& state) {
  (void)zox::runtime_init();
  // The runner logs a start and an end line per command, as in the installer.
  auto queue = zox::diagnostic_queue_start({nullptr, discard});
  if (queue) zox::diagnostic_queue_publish(**queue);
  zox::CommandRunner runner{nullptr, run_with_zone_list};
  size_t zones = 0;
  for (auto _ : state) {
    auto catalogue = zox::build_timezone_catalogue(runner, zox::InventoryLimits{});
    if (!catalogue) {
      state.SkipWithError(std::string(zox::error_name(catalogue.error())).c_str());
      break;
    }
    zones = catalogue->entries.size();
    benchmark::DoNotOptimize(catalogue);
  }
  state.counters["zones"] = static_cast<double>(zones);
  if (queue) zox::diagnostic_queue_shutdown(std::move(*queue));
}
BENCHMARK(BM_TimezoneCatalogue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same commands as a plain shell loop; their output goes to /dev/null.
void BM_ShellZoneLoop(benchmark::State& state) {
  const std::string script = std::string("z=$(") + kZoneListProgram + " '" + kZoneListScript + "' " + kTzdata +
                             " | sort -u)\n"
                             "/usr/bin/head --lines=1 " + kTzdata + " >/dev/null\n"
                             "e=$(/usr/bin/date --utc '+%s')\n"
                             "for zone in $z; do\n"
                             "  /usr/bin/env --ignore-environment LC_ALL=C TZ=$zone /usr/bin/date --date=@$e "
                             "'+%Y-%m-%d\t%H:%M:%S\t%:z\t%Z\t%H:%M'\n"
                             "done >/dev/null\n";
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text = script;
  char* argv[] = {shell, dash_c, text.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the shell loop failed");
      break;
    }
  }
}
BENCHMARK(BM_ShellZoneLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
