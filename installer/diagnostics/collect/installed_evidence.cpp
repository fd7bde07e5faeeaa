#include "installer/diagnostics/collect/installed_evidence.h"

namespace zox {

Result<void> collect_installed_evidence(DebugSession& session, const DebugCandidate& candidate,
                                        std::string_view root_mount_dir, std::string_view esp_mount_dir,
                                        std::string_view mapper_path, std::string_view mapper_name,
                                        ProtectionRecord& root_protection, ProtectionRecord& esp_protection,
                                        MappingRecord& mapping, uint8_t& root_mounted, uint8_t& esp_mounted,
                                        EvidenceWriter& writer) {
  (void)candidate, (void)root_mount_dir, (void)esp_mount_dir, (void)mapper_path, (void)mapper_name;
  (void)root_protection, (void)esp_protection, (void)mapping, (void)root_mounted, (void)esp_mounted, (void)writer;
  // The passphrase never outlives this step, even before the step does
  // anything with it.
  session.passphrase.reset();
  return std::unexpected(Error::NotSupported);
}

}  // namespace zox
