#pragma once
// Whole files read and written by tests, byte for byte. A missing file reads
// as empty, and a write into a missing directory writes nothing: the test's
// own assertions on what it reads back say what went wrong.

#include <string>
#include <string_view>
#include <vector>

namespace zox {

std::string read_text(const std::string& path);
void write_text(const std::string& path, std::string_view text);
// The names in a directory, sorted; none for one that cannot be read.
std::vector<std::string> sorted_listing(const std::string& dir);

}  // namespace zox
