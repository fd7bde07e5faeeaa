#include "installer/diagnostics/collect/luks_metadata.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/process/command_runner.h"

// Freed heap blocks can be searched for a text: this program's allocation
// functions are replaced (all but the over-aligned ones, which keep to the
// library's own) so that a block's bytes are read as it goes back, while a
// watch on this thread names the text.
namespace {

thread_local std::string_view g_watched_text;
thread_local size_t g_freed_with_text = 0;

__attribute__((noinline)) void release(void* block, size_t size) noexcept {
  if (block != nullptr && !g_watched_text.empty() &&
      std::string_view(static_cast<const char*>(block), size).find(g_watched_text) != std::string_view::npos)
    ++g_freed_with_text;
  std::free(block);
}

}  // namespace

// None is inlined, so that g++ does not pair a malloc it sees with a free it
// sees in another form and warn about a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* block) noexcept { release(block, malloc_usable_size(block)); }
__attribute__((noinline)) void operator delete[](void* block) noexcept { operator delete(block); }
__attribute__((noinline)) void operator delete(void* block, size_t size) noexcept { release(block, size); }
__attribute__((noinline)) void operator delete[](void* block, size_t) noexcept { operator delete(block); }
__attribute__((noinline)) void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
__attribute__((noinline)) void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

namespace zox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  uint32_t code = 255;
  std::string out;
};

Ran cryptsetup(std::vector<std::string> arguments, std::optional<std::string_view> stdin = std::nullopt) {
  CommandSpec spec;
  spec.timeout_ns = 60'000'000'000;
  spec.argv = {"/usr/sbin/cryptsetup"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.stdin = stdin;
  spec.stdin_max = 4096;
  spec.stdout_max = 1 << 20;
  spec.stderr_max = 64 << 10;
  auto result = subprocess_run(spec);
  if (!result) return {};
  Ran ran{result->status == SubprocessStatus::exited ? result->code : 255, std::string(result->stdout.view())};
  free_command_result(*result);
  return ran;
}

// A LUKS2 volume as the installer makes it, formatted in an image file (the
// header needs no device mapper), and its metadata as luksDump prints it.
class LuksMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zox-luks-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    image_ = (dir_ / "volume.img").string();
    ASSERT_EQ(truncate_to(image_, 20 << 20), 0);
    ASSERT_EQ(cryptsetup({"luksFormat", "--batch-mode", "--type", "luks2", "--cipher", "aes-xts-plain64",
                          "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000", "--key-file=-", image_},
                         "passphrase")
                  .code,
              0u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static int truncate_to(const std::string& path, off_t size) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return -1;
    fclose(file);
    return truncate(path.c_str(), size);
  }
  std::string dump() const {
    return cryptsetup({"luksDump", "--dump-json-metadata", "--disable-external-tokens", image_}).out;
  }

  fs::path dir_;
  std::string image_;
};

TEST_F(LuksMetadata, TheInstallersOwnVolumeIsAccepted) {
  const std::string text = dump();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(check_luks_metadata(text).has_value()) << text;
}

// The tree parsed from the dump is wiped as it is freed: no block released
// while the header is checked holds the key slot's salt as a string of the
// tree keeps it, ended by a NUL. The parser's lexer is another matter: it
// keeps each token's raw characters (quotes included, for its error
// messages) in a buffer of the standard allocator, which goes back to the
// heap unwiped, so the salt's text as it stands in the dump is found in
// freed memory. LUKS2 metadata is no secret (it is plaintext on the disk),
// so nothing claims more; should the library ever wipe that buffer, the
// second count says so. The salt is read from the text itself, so that no
// copy of it is freed before.
TEST_F(LuksMetadata, TheParsedTreeIsWipedWhenFreedButNotTheLexersCopy) {
  const std::string text = dump();
  constexpr std::string_view kSaltKey = "\"salt\":\"";
  const size_t salt_at = text.find(kSaltKey);
  ASSERT_NE(salt_at, std::string::npos) << text;
  const size_t start = salt_at + kSaltKey.size();
  const size_t end = text.find('"', start);
  ASSERT_GE(end - start, 40u) << text;
  const std::string salt = text.substr(start, end - start);
  auto freed_with = [&](const std::string& watched) {
    g_freed_with_text = 0;
    g_watched_text = watched;
    EXPECT_TRUE(check_luks_metadata(text).has_value());
    g_watched_text = {};
    return g_freed_with_text;
  };
  EXPECT_EQ(freed_with(salt + '\0'), 0u) << "the tree's own copy";
  EXPECT_GT(freed_with(salt), 0u) << "the lexer's copy";
}

TEST_F(LuksMetadata, AnImportedTokenIsRefused) {
  ASSERT_EQ(cryptsetup({"token", "import", image_}, R"({"type":"zox-test","keyslots":[]})").code, 0u);
  EXPECT_EQ(check_luks_metadata(dump()), Result<void>(fail(Error::UnsupportedTokens)));
}

// Edited copies of the real dump, one departure each, checked in the order
// the refusals are tried.
TEST_F(LuksMetadata, EditedCopiesAreRefusedByTheFirstRuleTheyBreak) {
  const json real = json::parse(dump());
  struct Case {
    const char* name;
    void (*edit)(json& dump);
    Error error;
  };
  const Case cases[] = {
      {"no config", [](json& d) { d.erase("config"); }, Error::UnsupportedCrypto},
      {"tokens not an object", [](json& d) { d["tokens"] = json::array(); }, Error::UnsupportedTokens},
      {"no keyslot", [](json& d) { d["keyslots"] = json::object(); }, Error::UnsupportedCrypto},
      {"two segments", [](json& d) { d["segments"]["1"] = d["segments"]["0"]; }, Error::UnsupportedCrypto},
      {"reencrypt keyslot", [](json& d) { d["keyslots"]["0"]["type"] = "reencrypt"; }, Error::UnsupportedReencryption},
      {"linear segment", [](json& d) { d["segments"]["0"]["type"] = "linear"; }, Error::UnsupportedCrypto},
      {"other cipher", [](json& d) { d["segments"]["0"]["encryption"] = "aes-cbc-essiv:sha256"; },
       Error::UnsupportedCrypto},
      {"fixed size", [](json& d) { d["segments"]["0"]["size"] = "1048576"; }, Error::UnsupportedCrypto},
      {"offset 0", [](json& d) { d["segments"]["0"]["offset"] = "0"; }, Error::UnsupportedDetachedHeader},
      {"offset a number", [](json& d) { d["segments"]["0"]["offset"] = 16777216; }, Error::UnsupportedDetachedHeader},
      {"offset negative", [](json& d) { d["segments"]["0"]["offset"] = "-4096"; }, Error::UnsupportedDetachedHeader},
      {"integrity", [](json& d) { d["segments"]["0"]["integrity"] = {{"type", "hmac(sha256)"}}; },
       Error::UnsupportedCrypto},
      {"opal", [](json& d) { d["segments"]["0"]["opal_segment_number"] = 1; }, Error::UnsupportedCrypto},
      {"flags", [](json& d) { d["segments"]["0"]["flags"] = {"in-reencryption"}; }, Error::UnsupportedCrypto},
      {"requirements", [](json& d) { d["config"]["requirements"] = {{"mandatory", {"online-reencrypt-v2"}}}; },
       Error::UnsupportedReencryption},
  };
  for (const Case& c : cases) {
    json edited = real;
    c.edit(edited);
    EXPECT_EQ(check_luks_metadata(edited.dump()), Result<void>(fail(c.error))) << c.name;
  }
  json empty_requirements = real;
  empty_requirements["config"]["requirements"] = json::object();
  EXPECT_TRUE(check_luks_metadata(empty_requirements.dump()).has_value());
  EXPECT_EQ(check_luks_metadata("not json"), Result<void>(fail(Error::UnsupportedCrypto)));
  EXPECT_EQ(check_luks_metadata(std::string(512 * 1024 + 1, ' ')), Result<void>(fail(Error::MetadataTooLarge)));
}

}  // namespace
}  // namespace zox
