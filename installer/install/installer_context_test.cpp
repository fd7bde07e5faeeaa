/*
 * Checks that clearing the retry record resets each field the test set and leaves no retry
 * offered, and that retry_status follows the record case by case.
 */
#include "installer/install/installer_context.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

TEST(RetryState, ClearForgetsEveryField) {
  InstallerContext context;
  context.retry.present = 1;
  context.retry.cause = RetryCause::efivars_readonly;
  context.retry.root_device = "/dev/vda2";
  context.retry.luks_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  context.retry.boot_files_ready = 1;
  clear_retry_state(context);
  EXPECT_EQ(context.retry.present, 0);
  EXPECT_EQ(context.retry.cause, RetryCause::not_retryable);
  EXPECT_TRUE(context.retry.root_device.empty());
  EXPECT_FALSE(context.retry.luks_uuid.has_value());
  EXPECT_EQ(context.retry.boot_files_ready, 0);
  RetryStatus status = retry_status(context);
  EXPECT_EQ(status.retry_possible, 0);
}

TEST(RetryState, StatusFollowsTheRecord) {
  struct Case {
    uint8_t present, disabled;
    RetryCause cause;
    bool luks;
    uint8_t ready;
    RetryStatus want;
  };
  // Each row gives present, disabled, cause, encrypted and boot files ready, then the wanted
  // {boot_files_ready, retry_possible, passphrase_required}. The first row shows that an absent
  // record hides everything even with other fields set. The fourth shows that a disabled record
  // still reports ready boot files. The fifth shows that not_retryable still asks for a passphrase
  // when encrypted.
  const Case cases[] = {
      {0, 0, RetryCause::interrupted, true, 1, {0, 0, 0}},
      {1, 0, RetryCause::interrupted, true, 0, {0, 1, 1}},
      {1, 0, RetryCause::efivars_readonly, false, 1, {1, 1, 0}},
      {1, 1, RetryCause::interrupted, false, 1, {1, 0, 0}},
      {1, 0, RetryCause::not_retryable, true, 0, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    InstallerContext context;
    context.retry.present = c.present;
    context.retry.disabled = c.disabled;
    context.retry.cause = c.cause;
    if (c.luks) context.retry.luks_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    context.retry.boot_files_ready = c.ready;
    RetryStatus got = retry_status(context);
    EXPECT_EQ(got.boot_files_ready, c.want.boot_files_ready);
    EXPECT_EQ(got.retry_possible, c.want.retry_possible);
    EXPECT_EQ(got.passphrase_required, c.want.passphrase_required);
  }
}

}  // namespace
}  // namespace zox
