// deps: zox_firmware
// zox-firmware-register: registers the installed system's firmware entry as
// the boot setup does, with the real command runner, so that a bench script
// can run it against the firmware simulator. The review's state comes from a
// saved efibootmgr listing (--review) or a read at start. Prints key=value
// lines on standard output; the log lines go to standard error through the
// real log queue.
//
// usage: zox-firmware-register --disk DEV --esp-entry N --esp-start S
//          --esp-size Z --esp-partuuid UUID [--review FILE] [--grub]
//          [--keep-existing] [--selected N,N] [--stale N,N]
//          [--boot-number XXXX] [--entry-ready] [--order-ready]
//          [--cleanup-only]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "installer/firmware/firmware_registration.h"
#include "installer/log/diagnostic_queue.h"

namespace {

using namespace zox;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zox-firmware-register: %s\n", why);
  std::exit(2);
}

uint16_t boot_number(std::string_view text) {
  auto number = parse_boot_number(text);
  if (!number) usage("bad boot number");
  return *number;
}

std::vector<uint16_t> boot_numbers(std::string_view text) {
  std::vector<uint16_t> numbers;
  while (!text.empty()) {
    size_t comma = text.find(',');
    numbers.push_back(boot_number(text.substr(0, comma)));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return numbers;
}

uint64_t number(std::string_view text) {
  // The copy must outlive the check of where the parse stopped.
  std::string copy(text);
  char* end = nullptr;
  uint64_t n = std::strtoull(copy.c_str(), &end, 0);
  if (copy.empty() || *end != '\0') usage("bad number");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (!runtime_init().has_value()) usage("runtime set-up failed");
  std::string disk;
  std::string review_file;
  GptPartition esp;
  esp.region.is_partition = 1;
  BootPolicy policy;
  policy.present = 1;
  std::optional<uint16_t> chosen_number;
  bool cleanup_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--disk") disk = value();
    else if (arg == "--esp-entry") esp.region.entry = number(value());
    else if (arg == "--esp-start") esp.region.start = number(value());
    else if (arg == "--esp-size") esp.region.size = number(value());
    else if (arg == "--esp-partuuid") esp.region.partuuid = partuuid_from(value());
    else if (arg == "--review") review_file = value();
    else if (arg == "--grub") policy.grub_windows = 1;
    else if (arg == "--keep-existing") policy.keep_existing = 1;
    else if (arg == "--selected") policy.selected_routes = boot_numbers(value());
    else if (arg == "--stale") policy.stale_routes = boot_numbers(value());
    else if (arg == "--boot-number") chosen_number = boot_number(value());
    else if (arg == "--entry-ready") policy.entry_ready = 1;
    else if (arg == "--order-ready") policy.order_ready = 1;
    else if (arg == "--cleanup-only") cleanup_only = true;
    else usage("unknown argument");
  }

  auto queue = diagnostic_queue_start();
  if (queue) diagnostic_queue_publish(**queue);
  CommandRunner runner = system_command_runner();
  Result<FirmwareState> review = fail(Error::InvalidArgument);
  if (review_file.empty()) {
    review = read_firmware_state(runner);
  } else {
    std::ifstream in(review_file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    review = parse_firmware_state(text);
  }
  int status = 0;
  if (!review) {
    std::printf("review_error=%s\n", std::string(error_name(review.error())).c_str());
    status = 1;
  } else {
    policy.firmware = std::move(*review);
    auto free_number = first_free_boot_number(policy.firmware);
    if (!free_number) usage("the firmware has no free boot number");
    policy.boot_number = chosen_number.value_or(*free_number);
    auto done = cleanup_only ? cleanup_firmware_entries(policy, runner, esp, nullptr)
                             : register_firmware_entry(policy, runner, disk, esp);
    if (done) std::printf("result=ok\n");
    else std::printf("error=%s\n", std::string(error_name(done.error())).c_str());
    std::printf("boot_number=%s\nentry_ready=%d\norder_ready=%d\n",
                std::string(BootNumberText(policy.boot_number)).c_str(), policy.entry_ready, policy.order_ready);
    if (!done) status = 1;
  }
  std::fflush(stdout);
  if (queue) diagnostic_queue_shutdown(std::move(*queue));
  return status;
}
