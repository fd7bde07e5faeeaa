/*
 * Turns an install choice into a checked systemd-repart plan. prepare_repart_plan validates the
 * paths, creates an attempt directory in the store and writes the definition files into it. It
 * then derives a seed from the attempt path and builds the dry-run, prepare (whole disk only) and
 * execute command lines. Finally it runs only the dry run, whose output must pass
 * parse_repart_json, check_repart_plan and check_repart_nodes in that order. An AttemptGuard
 * discards the attempt on any failure after it is created, and is released only when the plan is
 * returned.
 */
#include "installer/storage/repart_plan.h"

#include <utility>

#include "installer/model/sha256.h"
#include "installer/model/target_texts.h"

namespace zox {
namespace {

// 600 s; the dry run reads the disk layout, not the data.
constexpr int64_t kDryRunTimeoutNs = 600'000'000'000;
// The dry run gets no input; 64 KiB is only the cap the runner enforces.
constexpr uint64_t kDryRunStdinMax = 64 * 1024;
constexpr uint64_t kDryRunStdoutMax = 2 * 1024 * 1024;
constexpr uint64_t kDryRunStderrMax = 128 * 1024;

// Maps 0-9, a-f and A-F to 0-15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The mask keeps any int within one digit. For example, 11 gives 'b'.
char hex_digit(int value) { return "0123456789abcdef"[value & 0xF]; }

// Discards the attempt unless the plan that owns it is handed out.
class AttemptGuard {
 public:
  // Holds references only: the store and the attempt must outlive the guard. In
  // prepare_repart_plan the guard is declared after plan, so it is destroyed before plan.attempt.
  AttemptGuard(const ArtifactStore& store, const AttemptPaths& attempt) : store_(store), attempt_(attempt) {}
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  ~AttemptGuard() {
    if (armed_) store_.discard_attempt(store_.context, attempt_);
  }
  // Called only once the plan is ready to return; after that the caller owns the attempt
  // directory.
  void release() noexcept { armed_ = false; }

 private:
  const ArtifactStore& store_;
  const AttemptPaths& attempt_;
  bool armed_ = true;
};

// With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string_view file_name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The definitions as they are staged: the ESP first, and only for a whole
// disk (a free area keeps the disk's own ESP).
std::vector<RepartDefinition> plan_definitions(const AttemptPaths& attempt, uint64_t required_bytes,
                                               std::string_view source_device, bool encrypt, bool free_space) {
  std::vector<RepartDefinition> definitions;
  if (!free_space)
    definitions.push_back({.path = attempt.definitions_dir + "/" + std::string(kEspDefinitionName),
                           .content = esp_definition_text()});
  definitions.push_back({.path = attempt.definitions_dir + "/" + std::string(kRootDefinitionName),
                         .content = root_definition_text(required_bytes, source_device, encrypt, free_space)});
  return definitions;
}

}  // namespace

std::string esp_definition_text() {
  return "[Partition]\nType=esp\nLabel=Zox ESP\nFormat=vfat\nSizeMinBytes=1G\nSizeMaxBytes=1G\n";
}

std::string root_definition_text(uint64_t required_bytes, std::string_view source_device, bool encrypt,
                                 bool free_space) {
  std::string text = "[Partition]\nType=root-x86-64\nLabel=Zox\nSizeMinBytes=";
  text += std::to_string(required_bytes);
  text += "\nCopyBlocks=";
  // Written verbatim as a line of the file; prepare_repart_plan refuses a source containing a line
  // break or NUL.
  text += source_device;
  text += "\n";
  // An unencrypted root gets neither line. Discard=yes is added only for an encrypted whole disk.
  if (encrypt) text += free_space ? "Encrypt=key-file\n" : "Encrypt=key-file\nDiscard=yes\n";
  return text;
}

// Dashes go before indices 8, 12, 16 and 20, so 32 digits give 36 characters. The length is not
// checked: shorter input just gets fewer dashes.
std::string format_uuid_text(std::string_view hex32) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < hex32.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += hex32[i];
  }
  return text;
}

Result<std::string> repart_seed(std::string_view attempt_dir) {
  std::string digest = TRY(sha256_hex(attempt_dir));
  // The first 32 hex digits are the first 16 bytes of the digest.
  std::string hex = digest.substr(0, 32);
  // Byte 6 carries the version (4) in its high nibble; byte 8 the variant
  // (binary 10) in its two high bits.
  hex[12] = '4';
  // Keeps the low two bits of the nibble and sets the top bit, so the result is 8 to b. For
  // example, 'f' (15) gives 8 | 3 = 11, which is 'b', while '8' stays '8'.
  hex[16] = hex_digit(0x8 | (hex_value(hex[16]) & 0x3));
  return format_uuid_text(hex);
}

Result<std::vector<std::string>> build_repart_command(const AttemptPaths& attempt, std::string_view target_device,
                                                      bool free_space, std::string_view seed, RepartPhase phase) {
  // The target is the command's last argument: it must stay one device path.
  if (!is_device_path(target_device)) return fail(Error::UnsafeRepartPlan);
  // Only the whole-disk dry run and prepare phases may start from an empty table. Execute always
  // refuses one, and so does every free-space phase.
  std::vector<std::string> argv = {
      std::string(kRepartProgram),
      phase == RepartPhase::dry_run ? "--dry-run=yes" : "--dry-run=no",
      "--json=short",
      "--pretty=no",
      "--no-pager",
      "--seed=" + std::string(seed),
      (phase == RepartPhase::execute || free_space) ? "--empty=refuse" : "--empty=force",
      "--definitions=" + attempt.definitions_dir,
  };
  // The dry run never receives the key file, even for an encrypted plan.
  if (phase != RepartPhase::dry_run && attempt.key_path) argv.push_back("--key-file=" + *attempt.key_path);
  if (phase == RepartPhase::prepare) argv.push_back("--defer-partitions=esp,root-x86-64");
  if (phase == RepartPhase::execute && !free_space) argv.push_back("--discard=no");
  argv.emplace_back(target_device);
  return argv;
}

Result<std::vector<RepartPartition>> run_repart_dry_run(const CommandRunner& runner,
                                                        const std::vector<std::string>& argv, bool free_space,
                                                        uint64_t required_bytes, std::string_view target_device) {
  CommandSpec spec;
  spec.operation = OperationId::repart_plan;
  spec.argv = argv;
  spec.stdin = std::string_view();
  spec.stdin_max = kDryRunStdinMax;
  spec.stdout_max = kDryRunStdoutMax;
  spec.stderr_max = kDryRunStderrMax;
  spec.timeout_ns = kDryRunTimeoutNs;
  // The runner's own errors, such as a timeout, propagate unchanged.
  CommandResult result = TRY(runner(spec));
  // Both outputs are released with `result` on every path.
  if (result.status != SubprocessStatus::exited || result.code != 0) return fail(Error::RepartDryRunFailed);
  auto partitions = TRY(parse_repart_json(result.stdout.view()));
  TRY(check_repart_plan(partitions, free_space, required_bytes));
  TRY(check_repart_nodes(partitions, target_device));
  return partitions;
}

Result<RepartPlan> prepare_repart_plan(const CommandRunner& runner, const ArtifactStore& store,
                                       const DiskEntry& target, bool free_space, bool encrypt,
                                       uint64_t source_size, std::string_view source_device) {
  // A zero source size fails here with InvalidCapacity, before any attempt exists.
  uint64_t required = TRY(required_target_size(source_size, encrypt, 1));
  // The source path becomes a line of the root definition: it must not be
  // able to add lines of its own.
  if (!is_device_path(source_device) || has_line_break_or_nul(source_device) ||
      !is_device_path(target.path))
    return fail(Error::UnsafeRepartPlan);

  RepartPlan plan;
  // If the store fails here, the guard does not exist yet, so there is nothing to discard.
  plan.attempt = TRY(store.create_attempt(store.context, encrypt));
  AttemptGuard guard(store, plan.attempt);
  plan.required_bytes = required;
  plan.definitions = plan_definitions(plan.attempt, required, source_device, encrypt, free_space);
  // The first failed write returns, and the guard then discards the attempt with whatever was
  // already written.
  for (const RepartDefinition& definition : plan.definitions)
    TRY(store.write_repart_definition(store.context, plan.attempt, file_name_of(definition.path),
                                      definition.content, definition.mode));

  std::string seed = TRY(repart_seed(plan.attempt.attempt_dir));
  plan.dry_run_command =
      TRY(build_repart_command(plan.attempt, target.path, free_space, seed, RepartPhase::dry_run));
  // A free-space plan has no prepare phase, so prepare_command stays empty.
  if (!free_space)
    plan.prepare_command =
        TRY(build_repart_command(plan.attempt, target.path, /*free_space=*/false, seed, RepartPhase::prepare));
  plan.execute_command =
      TRY(build_repart_command(plan.attempt, target.path, free_space, seed, RepartPhase::execute));

  // Only the dry run is run here; the prepare and execute lines are only stored in the plan.
  plan.partitions = TRY(run_repart_dry_run(runner, plan.dry_run_command, free_space, required, target.path));
  // The store sets key_path only when the attempt was created with encrypt true.
  if (plan.attempt.key_path) plan.key_file = RepartKeyFile{.path = *plan.attempt.key_path};
  guard.release();
  return plan;
}

}  // namespace zox
