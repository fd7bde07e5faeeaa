// deps: zox_process
// zox-runcmd: runs one command through the installer's command runner, as
// the installer would, so that shell checks can look at the runner from
// outside. The result is printed as key=value lines on standard output;
// the runner's own log lines go to standard error through the real log
// queue.
//
// usage: zox-runcmd [--private] [--minimal-env] [--reap-group]
//                   [--stop-at-stdout-max] [--timeout-ms N] [--stdout-max N]
//                   [--stderr-max N] [--stdin-max N] [--stdin-file PATH]
//                   [--notify PATH] [--cancel-after-ms N]
//                   [--cancel-when-exists PATH] [--operation NAME]
//                   -- PROGRAM [ARGS...]
// --cancel-when-exists cancels the run once the command has created PATH:
// a command that must be in a given state before it is stopped says so,
// whatever the machine's load.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "base/runtime.h"
#include "installer/process/command_runner.h"
#include "installer/log/diagnostic_queue.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-runcmd: %s\n", why);
  std::exit(2);
}

uint64_t number_arg(int& i, int argc, char** argv) {
  if (i + 1 >= argc) usage("missing number");
  char* end = nullptr;
  unsigned long long value = std::strtoull(argv[++i], &end, 10);
  if (end == argv[i] || *end != '\0') usage("bad number");
  return value;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void print_progress(void*, NotifyProgress progress) {
  std::printf("progress=%s %u\n", std::string(notify_phase_group_name(progress.phase)).c_str(),
              static_cast<unsigned>(progress.percent));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  // PID 1 of a test machine may not reap orphans; as a subreaper this
  // process receives the command's orphans, and the runner reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  CommandSpec spec;
  spec.timeout_ns = 10'000'000'000;
  spec.stdout_max = 1 << 20;
  spec.stderr_max = 1 << 20;
  spec.stdin_max = 16 << 20;
  std::string input;
  uint64_t cancel_after_ms = 0;
  const char* cancel_path = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--private") spec.private_run = true;
    else if (arg == "--minimal-env") spec.minimal_environment = true;
    else if (arg == "--reap-group") spec.reap_group = true;
    else if (arg == "--stop-at-stdout-max") spec.stop_at_stdout_max = true;
    else if (arg == "--timeout-ms") spec.timeout_ns = static_cast<int64_t>(number_arg(i, argc, argv)) * 1'000'000;
    else if (arg == "--stdout-max") spec.stdout_max = number_arg(i, argc, argv);
    else if (arg == "--stderr-max") spec.stderr_max = number_arg(i, argc, argv);
    else if (arg == "--stdin-max") spec.stdin_max = number_arg(i, argc, argv);
    else if (arg == "--cancel-after-ms") cancel_after_ms = number_arg(i, argc, argv);
    else if (arg == "--cancel-when-exists" && i + 1 < argc) cancel_path = argv[++i];
    else if (arg == "--stdin-file" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) usage("cannot read the stdin file");
      input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      spec.stdin = input;
    } else if (arg == "--notify" && i + 1 < argc) {
      spec.notify = true;
      spec.notify_path = argv[++i];
      spec.progress_callback = {nullptr, print_progress};
    } else if (arg == "--operation" && i + 1 < argc) {
      if (!operation_from_name(argv[++i], &spec.operation)) usage("unknown operation");
    } else {
      usage("unknown option");
    }
  }
  for (; i < argc; ++i) spec.argv.emplace_back(argv[i]);

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);

  std::atomic<uint8_t> cancel{0};
  std::atomic<bool> finished{false};
  std::thread canceller;
  if (cancel_after_ms != 0) {
    spec.cancel = &cancel;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
      cancel.store(1);
    });
  } else if (cancel_path != nullptr) {
    spec.cancel = &cancel;
    canceller = std::thread([&] {
      while (!finished.load() && ::access(cancel_path, F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel.store(1);
    });
  }

  auto result = subprocess_run(spec);
  finished.store(true);
  if (canceller.joinable()) canceller.join();
  if (queue) diagnostic_queue_shutdown(std::move(*queue));

  if (!result) {
    std::printf("result=error\nerror=%s\n", std::string(error_name(result.error())).c_str());
    return 1;
  }
  std::printf("result=ok\nstatus=%s\ncode=%u\nstopped_at_stdout_max=%s\nsensitive=%s\n",
              std::string(subprocess_status_name(result->status)).c_str(), result->code,
              result->stopped_at_stdout_max ? "true" : "false", result->sensitive() ? "true" : "false");
  std::printf("stdout_bytes=%zu\nstderr_bytes=%zu\n", result->stdout.size(), result->stderr.size());
  std::printf("stdout=%s\nstderr=%s\n", escaped(result->stdout.view()).c_str(),
              escaped(result->stderr.view()).c_str());
  free_command_result(*result);
  return 0;
}
