#pragma once
// Real block devices for tests: disk images made with sfdisk and attached as
// loop devices with losetup. A TestLoopDevice detaches only the device it
// attached, when it goes away.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace zox {

// Runs a program to its end with `input` on standard input; its standard
// output, or the error when it could not run or did not exit with 0.
Result<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input = {});

// A sparse image of `bytes` bytes partitioned by `sfdisk` with the script
// (empty: no table at all).
Result<void> make_disk_image(const std::string& path, uint64_t bytes, const std::string& sfdisk_script,
                             unsigned sector_size = 512);

struct LoopOptions {
  bool partitions = false;  // scan the table (-P)
  bool read_only = false;   // -r
  unsigned sector_size = 0;  // -b, 0 for the default
};

class TestLoopDevice {
 public:
  // Unavailable when this machine cannot attach loop devices (no root, say).
  static Result<TestLoopDevice> attach(const std::string& image, LoopOptions options = {});
  TestLoopDevice(TestLoopDevice&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TestLoopDevice& operator=(TestLoopDevice&&) = delete;
  ~TestLoopDevice();

  const std::string& path() const { return path_; }  // /dev/loopN
  // The device number its node gives; 0 when the node cannot be read.
  dev_t number() const;
  std::string name() const { return path_.substr(5); }  // loopN

 private:
  explicit TestLoopDevice(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A loop device over a new image at `image` of `bytes` bytes without a
// partition table.
Result<TestLoopDevice> attach_blank_disk(const std::string& image, uint64_t bytes);

// A directory under /tmp, removed with its content when it goes away.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zox
