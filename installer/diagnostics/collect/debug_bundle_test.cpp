/*
 * Exercises debug_bundle against fixed texts, number tables, receipts and real archivers. The pure
 * parsers are driven by case tables whose failure messages quote the input. A fixture creates a
 * private temporary bundle directory, writes evidence files into it and runs bsdtar through
 * subprocess_run. It then checks the ZIP with unzip, zipinfo, bsdtar, Python's zipfile and
 * sha256sum, and finally checks it against read_zip_facts and parse_export_receipt.
 */
#include "installer/diagnostics/collect/debug_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "installer/process/command_runner.h"

namespace zox {
namespace {

namespace fs = std::filesystem;

// Exit code and stdout of one run. Code 255 with empty output marks a subprocess that could not be
// started, so that code checks fail.
struct Ran {
  uint32_t code = 0;
  std::string out;
};

// Runs a checking peer to its end and keeps what it printed.
Ran run(std::vector<std::string> argv) {
  // A 30 s timeout, a 4 MiB stdout cap and a 64 KiB stderr cap.
  CommandSpec spec;
  spec.timeout_ns = 30'000'000'000;
  spec.argv = std::move(argv);
  spec.stdout_max = 4 << 20;
  spec.stderr_max = 64 << 10;
  auto result = subprocess_run(spec);
  EXPECT_TRUE(result.has_value()) << spec.argv[0];
  if (!result) return {255, {}};
  // stdout is copied into a string before free_command_result releases the buffer that the view
  // points into.
  Ran ran{result->code, std::string(result->stdout.view())};
  EXPECT_EQ(result->status, SubprocessStatus::exited) << spec.argv[0];
  free_command_result(*result);
  return ran;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feeds, so lines compare without them.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DebugBundleTexts, FixedTextsAndNameHaveTheirExactShape) {
  // The exact byte counts pin the fixed texts: 414 bytes in six lines, each ending with a line
  // feed.
  EXPECT_EQ(kDebugSummaryText.size(), 414u);
  EXPECT_EQ(std::count(kDebugSummaryText.begin(), kDebugSummaryText.end(), '\n'), 6);
  EXPECT_EQ(kDebugSummaryText.back(), '\n');
  EXPECT_EQ(kInstallationMediaReadme.size(), 165u);
  EXPECT_EQ(std::count(kInstallationMediaReadme.begin(), kInstallationMediaReadme.end(), '\n'), 2);
  std::string name = debug_zip_name("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(name, "zox-debug-0123456789abcdef0123456789abcdef.zip");
  // 10 prefix characters, 32 id characters and 4 suffix characters give 46.
  EXPECT_EQ(name.size(), kDebugZipNameSize);
}

TEST(DebugBundleNumbers, CountsReadAsTheLogProgramAndDuPrintThem) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"18432", 18432},
      {"+7", 7},
      {"1_000_000", 1000000},
      {"1__0", 10},
      {"-0", 0},
      {"-00", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_count(c.text), c.value) << "'" << c.text << "'";
}

TEST(DebugBundleNumbers, FreeBytesAnswerTrimsBlanksAndLineEndsButNotTabs) {
  struct Case {
    std::string_view output;
    Result<uint64_t> expected;
  };
  // Tabs next to the number turn it into ZOXLOGSUnavailable, while blanks and line ends are
  // trimmed. Both "0" and "-0" mean a full output.
  const Case cases[] = {
      {"4096\n", 4096},
      {" 4096\r\n", 4096},
      {"\r\n 77 \n\n", 77},
      {"0\n", fail(Error::OutputFull)},
      {"-0", fail(Error::OutputFull)},
      {"\t4096\n", fail(Error::ZOXLOGSUnavailable)},
      {"4096\t\n", fail(Error::ZOXLOGSUnavailable)},
      {"", fail(Error::ZOXLOGSUnavailable)},
      {" \r\n", fail(Error::ZOXLOGSUnavailable)},
      {"4096 bytes\n", fail(Error::ZOXLOGSUnavailable)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_zoxlogs_free_bytes(c.output), c.expected) << "'" << c.output << "'";
  }
  EXPECT_EQ(parse_du_bytes("123456\t/run/zox/debug-x/bundle\n"), Result<uint64_t>(123456));
  // Leading blanks are skipped and only the first token counts.
  EXPECT_EQ(parse_du_bytes("  9 x"), Result<uint64_t>(9));
  EXPECT_EQ(parse_du_bytes(""), Result<uint64_t>(fail(Error::StagingFull)));
  EXPECT_EQ(parse_du_bytes("du: cannot access\n"), Result<uint64_t>(fail(Error::StagingFull)));
}

TEST(DebugBundleReceipt, OnlyTheZipsOwnSizeAndDigestAreAccepted) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // The upper-case copy checks case-insensitive matching, and the other copy differs from digest
  // at index 10 only.
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string other = digest;
  other[10] = other[10] == '0' ? '1' : '0';
  const ZipFacts zip{18432, digest};
  struct Case {
    std::string output;
    bool valid;
  };
  // Accepted are any separators, upper-case digits and a size with "+" or underscores. Rejected
  // are a third token, a missing digest, an empty reply, a size off by one, 63 or 65 digits, a
  // non-hex digit, one wrong digit and swapped tokens.
  const Case cases[] = {
      {"18432 " + digest + "\n", true},
      {"\r\n\t18432\t\t" + upper + "  \r\n", true},
      {"+18_432 " + digest, true},
      {"18432 " + digest + " extra\n", false},
      {"18432\n", false},
      {"", false},
      {"18431 " + digest, false},
      {"18432 " + digest.substr(1), false},
      {"18432 " + digest + "0", false},
      {"18432 " + digest.substr(1) + "g", false},
      {"18432 " + other, false},
      {digest + " 18432", false},
  };
  for (const Case& c : cases) {
    auto receipt = parse_export_receipt(c.output, zip);
    ASSERT_EQ(receipt.has_value(), c.valid) << c.output;
    if (!receipt) {
      EXPECT_EQ(receipt.error(), Error::InvalidExportReceipt);
      continue;
    }
    std::string received(receipt->begin(), receipt->end());
    // The digits come back in the case they were received, so upper-case input yields upper-case
    // output.
    std::string expected = c.output.find(upper) != std::string::npos ? upper : digest;
    EXPECT_EQ(received, expected) << "the digits are kept as received";
  }
}

class DebugBundleArchive : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX. The bundle is opened with O_DIRECTORY, so the *at calls of
  // create_bundle_skeleton resolve names relative to it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zox-bundle-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    bundle_ = root_ / "bundle";
    ASSERT_EQ(mkdir(bundle_.c_str(), 0700), 0);
    bundle_fd_ = UniqueFd(open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(bundle_fd_.valid());
  }
  // Removes the whole temporary root, including the bundle and any ZIP.
  void TearDown() override { fs::remove_all(root_); }

  // Evidence files are private, as the evidence writer makes them.
  void write(const fs::path& relative, std::string_view text) {
    // The global ::write is named explicitly because this member function hides it.
    UniqueFd file(open((bundle_ / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid()) << relative;
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  fs::path root_;
  fs::path bundle_;
  UniqueFd bundle_fd_;
};

TEST_F(DebugBundleArchive, SkeletonIsPrivateAndRefusesAnExistingStatusFile) {
  ASSERT_TRUE(create_bundle_skeleton(bundle_fd_.get()).has_value());
  for (std::string_view directory : kBundleDirectories) {
    struct stat status {};
    ASSERT_EQ(stat((bundle_ / directory).c_str(), &status), 0) << directory;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
  }
  struct stat status {};
  ASSERT_EQ(stat((bundle_ / "status.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 0);

  // Only the directories are removed, so mkdirat succeeds again and the existing status.txt makes
  // O_EXCL fail.
  for (std::string_view directory : kBundleDirectories) fs::remove(bundle_ / directory);
  EXPECT_EQ(create_bundle_skeleton(bundle_fd_.get()), Result<void>(fail(Error::PathAlreadyExists)));
}

// The ZIP as bsdtar makes it from a bundle that also holds the ZIP's own name
// and a stray file: readable by every common reader, exactly the members in
// their order, and the digest the receipt is checked against is sha256sum's.
TEST_F(DebugBundleArchive, ArchiveHoldsExactlyTheMembersInOrderForEveryReader) {
  ASSERT_TRUE(create_bundle_skeleton(bundle_fd_.get()).has_value());
  write("summary.txt", kDebugSummaryText);
  write("status.txt", "summary.txt: available\nlive/kernel.txt: available\n");
  write("live/kernel.txt", "Linux 6.1.0 #1 SMP x86_64\n");
  write("installed/fstab.txt", "etc/fstab\nregular-file bytes=12\nsha256=00\n");
  write("installation-media/README.txt", kInstallationMediaReadme);
  // stray.txt and the ZIP itself lie in the bundle but are not members, so neither may appear in
  // the archive.
  write("stray.txt", "never archived\n");
  const std::string zip_name = debug_zip_name("00112233445566778899aabbccddeeff");
  const std::string zip_path = (bundle_ / zip_name).string();

  auto archived = run(debug_archive_argv(zip_path, bundle_.string()));
  ASSERT_EQ(archived.code, 0u);
  // The archive is made private here, and its mode is checked again further on.
  ASSERT_EQ(chmod(zip_path.c_str(), 0600), 0);

  EXPECT_EQ(run({"/usr/bin/unzip", "-tq", zip_path}).code, 0u);
  // Directories are followed by their contents in kBundleMembers order. The empty "boot/" shows up
  // only as its own entry.
  const std::vector<std::string> expected = {
      "summary.txt", "status.txt", "live/", "live/kernel.txt", "installed/",
      "installed/fstab.txt", "boot/", "installation-media/", "installation-media/README.txt"};
  EXPECT_EQ(lines_of(run({"/usr/bin/zipinfo", "-1", zip_path}).out), expected);
  // Every line of bsdtar's listing must be one of the expected entries, so an extra member would
  // fail.
  for (const std::string& line : lines_of(run({"/usr/bin/bsdtar", "-tf", zip_path}).out)) {
    EXPECT_TRUE(std::find(expected.begin(), expected.end(), line) != expected.end()) << line;
  }
  // zipinfo's long listing starts with the member's mode as ls shows it.
  for (const std::string& line : lines_of(run({"/usr/bin/zipinfo", zip_path}).out)) {
    if (line.starts_with("-")) {
      EXPECT_TRUE(line.starts_with("-rw-------")) << line;
    } else if (line.starts_with("d")) {
      EXPECT_TRUE(line.starts_with("drwx------")) << line;
    }
  }
  // testzip prints None only when every member's checksum is correct, and the summary must read
  // back byte for byte.
  auto tested = run({"/usr/bin/python3", "-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(z.testzip())\n"
                     "print(z.read('summary.txt').decode(), end='')\n",
                     zip_path});
  EXPECT_EQ(tested.code, 0u);
  EXPECT_EQ(tested.out, "None\n" + std::string(kDebugSummaryText));

  UniqueFd zip(open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zip.valid());
  auto facts = read_zip_facts(zip.get());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->size, fs::file_size(zip_path));
  // sha256sum prints the digest first, so its first 64 characters are compared with the lowercase
  // digest.
  EXPECT_EQ(facts->sha256, run({"/usr/bin/sha256sum", "--", zip_path}).out.substr(0, 64));
  struct stat status {};
  ASSERT_EQ(stat(zip_path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // A receipt shaped the way the log program prints it, built from the facts themselves.
  auto receipt = parse_export_receipt(std::to_string(facts->size) + " " + facts->sha256 + "\n", *facts);
  EXPECT_TRUE(receipt.has_value());
}

TEST_F(DebugBundleArchive, MissingSummaryMakesTheArchiverFail) {
  ASSERT_TRUE(create_bundle_skeleton(bundle_fd_.get()).has_value());
  write("status.txt", "summary.txt: partial: filtering failed; no raw output retained\n");
  const std::string zip_path = (bundle_ / debug_zip_name(std::string(32, 'a'))).string();
  // summary.txt is listed as a member but was never written, so bsdtar exits nonzero.
  EXPECT_NE(run(debug_archive_argv(zip_path, bundle_.string())).code, 0u);
}

}  // namespace
}  // namespace zox
