/*
 * Reads and writes whole files as raw bytes and lists a directory's names in sorted order, with
 * every failure turned into an empty or missing result.
 */
#include "tests/fakes/test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zox {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> sorted_listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  // On an error the iterator constructor leaves an end iterator, so the loop just yields no names.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

}  // namespace zox
