#pragma once
// Test support for audio: files from the source tree and the reference
// decoding by the mpg123 program.

#include <cstdint>
#include <string>
#include <vector>

namespace zox {

// A file below $ZOX_SOURCE_DIR (or the working directory) as bytes.
std::vector<uint8_t> read_source_file(const std::string& relative_path);

// `mpg123 -s -e f32 -r <rate> --stereo` (or --mono for one channel) of the
// file: interleaved float frames, encoder delay and padding trimmed as the
// program does by default. Empty when the program is missing or fails.
std::vector<float> mpg123_reference_decode(const std::string& relative_path, uint32_t rate = 48000,
                                           uint32_t channels = 2);

}  // namespace zox
