// deps: zox_collect PkgConfig::CRYPTO
// The hash record of a 256 MiB installed file (8 KiB reads, the SHA-256 of
// libcrypto, then the record through the filter) against the same library
// with nothing around it: the file read in 8 KiB pieces, as `openssl dgst
// -sha256` reads it, into a bare EVP_DigestUpdate loop, the two taking turns
// over the same page cache. What is left is the writer's own share: the
// confined open, the cancel checks, the record and its filter. Goal: within
// 1.2x. The medium's filter does not exist here: cat stands in for it, which
// costs one small process like the real one.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "bench/taking_turns.h"
#include "installer/diagnostics/collect/debug_bundle.h"
#include "installer/diagnostics/collect/evidence_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{256} << 20;

zox::Result<zox::CommandResult> filter_as_cat(void*, const zox::CommandSpec& spec) {
  zox::CommandSpec translated = spec;
  if (!spec.argv.empty() && spec.argv[0] == "/usr/bin/zox-support") translated.argv = {"/usr/bin/cat"};
  return zox::subprocess_run(translated);
}

struct Fixture {
  fs::path top;
  fs::path file;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "zox-bench-hash-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    top = pattern;
    fs::create_directories(top / "root");
    fs::create_directories(top / "bundle");
    file = top / "root" / "image";
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 >> 3);
    for (size_t written = 0; written < kFileSize; written += block.size()) out << block;
  }
  ~Fixture() {
    if (!top.empty()) fs::remove_all(top);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The same library's digest over the same file, read as openssl dgst
// reads it.
bool bare_digest(const fs::path& path) {
  static std::vector<unsigned char> block(8192);
  zox::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = file && context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  ssize_t got = 0;
  while (ok && (got = ::read(file.get(), block.data(), block.size())) > 0)
    ok = EVP_DigestUpdate(context, block.data(), static_cast<size_t>(got)) == 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && got == 0 && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  benchmark::DoNotOptimize(digest);
  return ok;
}

// The record and the bare digest taking turns (bench/taking_turns.h).
void BM_HashRecordAgainstDigest(benchmark::State& state) {
  Fixture& f = fixture();
  zox::DebugSession session;
  session.runner = {nullptr, filter_as_cat};
  zox::UniqueFd bundle(open((f.top / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  zox::UniqueFd root(open((f.top / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bundle || !root || !zox::create_bundle_skeleton(bundle.get())) return state.SkipWithError("no fixture");
  zox::EvidenceWriter writer{session, (f.top / "bundle").string(), uint64_t{1} << 40, 0, std::move(bundle), 0};
  int index = 0;
  auto record = [&] {
    std::string name = "installed/image-" + std::to_string(index++) + ".txt";
    return zox::write_file_hash_record(writer, {root.get()}, "image", name).has_value();
  };
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    if (!turns.pair(record, [&] { return bare_digest(f.file); })) {
      state.SkipWithError("a hash failed");
      break;
    }
  }
  turns.report(state, "record", "digest");
  fs::remove_all(f.top / "bundle");
  fs::create_directories(f.top / "bundle");
}
BENCHMARK(BM_HashRecordAgainstDigest)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)zox::runtime_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
