/*
 * Finds source-tree files through ZOX_SOURCE_DIR and runs the mpg123 program as a child whose
 * standard output is a pipe, turning the raw float32 bytes it writes into samples.
 */
#include "tests/fakes/reference_decode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace zox {
namespace {

std::string source_path(const std::string& relative_path) {
  const char* root = std::getenv("ZOX_SOURCE_DIR");
  // An unset or empty variable leaves the path relative to the working directory.
  return root != nullptr && *root != '\0' ? std::string(root) + "/" + relative_path : relative_path;
}

}  // namespace

std::vector<uint8_t> read_source_file(const std::string& relative_path) {
  std::ifstream in(source_path(relative_path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> mpg123_reference_decode(const std::string& relative_path, uint32_t rate,
                                           uint32_t channels) {
  std::string path = source_path(relative_path);
  std::string rate_text = std::to_string(rate);
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/mpg123", "mpg123", "-q", "-s", "-e", "f32", "-r", rate_text.c_str(), channels == 1 ? "--mono" : "--stereo",
          path.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, for example when the program is missing; status 127 makes the
    // parent return an empty vector.
    _exit(127);
  }
  // The parent drops its write end so that read sees end of file once the child has exited.
  close(fds[1]);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<float> samples(bytes.size() / sizeof(float));
  // Trailing bytes that do not fill a whole float are dropped: 10 bytes give 2 samples.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace zox
