/*
 * Runs the helper scripts in tests/testbed through run_tool and returns their trimmed output,
 * relaunches a benchmark inside the bench, edits udev records and reads small files. Script paths
 * hang off ZOX_SOURCE_DIR, else the working directory; run_benchmark_in_testbed sets that variable
 * before exec so the relaunched program finds the same scripts.
 */
#include "tests/fakes/testbed_disk.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/loop_device.h"

namespace zox {
namespace {

std::string trim(std::string text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // An all-blank or empty text gives an empty string.
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string testbed_tool(const char* name) {
  const char* source = std::getenv("ZOX_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/testbed/" + name;
}

}  // namespace

bool in_testbed() {
  const char* host = std::getenv("ZOX_TESTBED_HOST");
  return host != nullptr && *host != '\0';
}

void run_benchmark_in_testbed(char** argv) {
  char self[PATH_MAX] = {};
  // readlink does not add a terminator; the zeroed buffer and the size minus one keep one in
  // place.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || geteuid() != 0) return;
  // The source folder is three levels above build/<preset>/bench/.
  std::filesystem::path source = std::filesystem::path(self).parent_path().parent_path().parent_path().parent_path();
  setenv("ZOX_SOURCE_DIR", source.c_str(), 1);
  std::string launcher = (source / "tests/testbed/run").string();
  std::vector<char*> args = {launcher.data(), const_cast<char*>("--"), self};
  // argv[0] is dropped because the program's own path, taken from /proc, replaces it.
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  // execv returns only on failure, and then this function simply returns.
  execv(launcher.c_str(), args.data());
}

Result<std::string> make_testbed_disk(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testbed_tool("mkdisk")};
  argv.insert(argv.end(), args.begin(), args.end());
  return trim(TRY(run_tool(argv)));
}

Result<std::string> reattach_testbed_disk(const std::string& disk) {
  return trim(TRY(run_tool({testbed_tool("reattach"), disk})));
}

Result<void> refresh_testbed(const std::string& disk) {
  std::vector<std::string> argv = {testbed_tool("refresh")};
  if (!disk.empty()) argv.push_back(disk);
  TRY(run_tool(argv));
  return {};
}

Result<void> set_udev_property(const std::string& device, const std::string& key, const std::string& value) {
  // Takes the last path part, so "/dev/loop3" gives "loop3"; a bare name passes whole because npos
  // plus one is zero.
  std::string maj_min = TRY(read_trimmed_file("/sys/class/block/" + device.substr(device.rfind('/') + 1) + "/dev"));
  const std::string path = "/run/udev/data/b" + maj_min;
  std::istringstream record(TRY(read_trimmed_file(path)));
  std::string updated;
  bool found = false;
  for (std::string line; std::getline(record, line);) {
    // Only an exact "E:key=" line is replaced; other lines are kept in their order.
    if (line.starts_with("E:" + key + "=")) {
      line = "E:" + key + "=" + value;
      found = true;
    }
    updated += line + "\n";
  }
  // A key the record lacks is appended at its end.
  if (!found) updated += "E:" + key + "=" + value + "\n";
  std::ofstream(path) << updated;
  return {};
}

Result<std::string> read_trimmed_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(Error::FileNotFound);
  std::ostringstream content;
  content << in.rdbuf();
  return trim(content.str());
}

}  // namespace zox
