// deps: zox_install
// Shredding the partitioning key: the store re-opens and re-verifies its
// directories, overwrites the key with zeros from one static block, makes
// that durable and removes the name. Goal: a 16 KiB key shredded without a
// heap allocation, within 1.5 times a plain open, write, fsync and unlink of
// the same size on the same tmpfs, the two taking turns.
//
// The store works on the fixed path /run/zox, so the program gives itself a
// private mount namespace with a fresh tmpfs on /run first (root only); the
// host's /run is never touched.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/allocation_counter.h"
#include "bench/taking_turns.h"
#include "installer/install/artifact_store.h"

namespace {

constexpr size_t kKeyBytes = 16 * 1024;
const std::string kKey(kKeyBytes, '\x5a');

bool g_private_run = false;

bool make_private_run() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}

// A plain file of the key's size, as the plain side finds it.
bool lay_out_plain(const char* path) {
  int created = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = created >= 0 && write(created, kKey.data(), kKey.size()) == static_cast<ssize_t>(kKey.size());
  if (created >= 0) close(created);
  return ok;
}

// The same bytes written over an existing file of the same size in the same
// tmpfs directory, with nothing re-opened or verified.
bool plain_overwrite_unlink(const char* path) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, kKey.data(), kKey.size()) == static_cast<ssize_t>(kKey.size()) &&
            fsync(fd) == 0 && unlink(path) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

constexpr const char* kPlainPath = "/run/plain.key";

// The two taking turns in one loop (bench/taking_turns.h), each iteration
// laying out both files first, so that a stretch of load lands on both sides
// of a pair; the shred's heap allocations are counted on the way.
void BM_ShredKeyTakingTurns(benchmark::State& state) {
  if (!g_private_run) return state.SkipWithError("a private /run needs root");
  zox::ArtifactStore store = zox::real_artifact_store();
  auto attempt = store.create_attempt(store.context, /*with_key=*/true);
  if (!attempt) return state.SkipWithError("no attempt");
  auto key = std::as_bytes(std::span(kKey.data(), kKey.size()));
  uint64_t allocations = 0;
  zox::bench::TakingTurns turns;
  for (auto _ : state) {
    if (!store.write_repart_key(store.context, *attempt, key, 0600)) return state.SkipWithError("key write failed");
    if (!lay_out_plain(kPlainPath)) return state.SkipWithError("set-up failed");
    bool ok = turns.pair(
        [&] {
          uint64_t before = zox::bench::g_allocations.load();
          bool shredded = store.shred_repart_key(store.context, *attempt).has_value();
          allocations += zox::bench::g_allocations.load() - before;
          return shredded;
        },
        [&] { return plain_overwrite_unlink(kPlainPath); });
    if (!ok) return state.SkipWithError("shred or plain write failed");
  }
  store.discard_attempt(store.context, *attempt);
  turns.report(state, "shred", "plain");
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ShredKeyTakingTurns);

}  // namespace

int main(int argc, char** argv) {
  g_private_run = geteuid() == 0 && make_private_run();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
