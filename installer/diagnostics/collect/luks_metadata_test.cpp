#include "installer/diagnostics/collect/luks_metadata.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/process/command_runner.h"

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
