// Replays every file of a fuzz target's corpus folders through the target, so
// the normal test run keeps every crash once found fixed. A folder that is
// missing or holds no input fails the run: a replay over nothing would pass
// while protecting nothing.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Runs every regular file below `root`; -1 when the folder cannot be read.
long replay_folder(const std::filesystem::path& root) {
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return -1;
  long replayed = 0;
  std::filesystem::recursive_directory_iterator it(root, error), end;
  if (error) return -1;
  for (; it != end; it.increment(error)) {
    if (error) return -1;
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return -1;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++replayed;
  }
  return replayed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER...\n", argv[0]);
    return 2;
  }
  long total = 0;
  for (int i = 1; i < argc; ++i) {
    long replayed = replay_folder(argv[i]);
    if (replayed < 0) {
      std::fprintf(stderr, "corpus folder missing or unreadable: %s\n", argv[i]);
      return 1;
    }
    if (replayed == 0) {
      std::fprintf(stderr, "corpus folder holds no input: %s\n", argv[i]);
      return 1;
    }
    total += replayed;
  }
  // An empty input is always worth one run.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %ld inputs\n", total);
  return 0;
}
