#pragma once
// The block-device records the disk inventory builds from lsblk and the
// diagnostics reuse: one disk with its partitions, and the device that holds
// the live system's root. Texts are owned copies, empty when lsblk reported
// null or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zox {

struct PartitionEntry {
  std::string kname;
  std::string path;
  std::string maj_min;
  uint64_t size = 0;   // bytes
  uint64_t start = 0;  // first sector in 512-byte units
  std::string parttype;
  std::string partuuid;
  std::string fstype;
  std::string fsver;
  std::string uuid;
  std::string label;
  std::string partlabel;
  uint8_t read_only = 0;

  bool operator==(const PartitionEntry&) const = default;
};

struct DiskEntry {
  std::string id;     // "wwn:..." or "serial:...", empty without either
  std::string label;  // model, size in GiB and path, for display
  std::string path;
  std::string kname;
  uint64_t size = 0;  // bytes
  std::string maj_min;
  uint64_t disk_seq = 0;
  std::string ptuuid;
  uint64_t log_sec = 0;  // logical sector size in bytes
  std::vector<PartitionEntry> partitions;
  std::optional<std::string> reason;  // present: may not be installed to
  uint8_t eligible = 0;
  uint8_t gpt_ready = 0;
};

struct SourceDevice {
  std::string maj_min;
  std::string path;
  uint64_t disk_seq = 0;  // 0 when lsblk reports none
  std::string ptuuid;
};

}  // namespace zox
