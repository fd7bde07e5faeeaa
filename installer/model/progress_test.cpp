/*
 * Checks the overall percent against worked numbers and against every short report sequence under
 * each flag combination, and checks the work item names and weights.
 */
#include "installer/model/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace zox {
namespace {

using W = WorkItem;

struct Report {
  WorkItem item;
  bool completed;
  uint32_t percent;
};

struct ProgressCase {
  const char* what;
  ProgressState state;
  std::vector<Report> reports;
  ProgressReport expected;  // the answer to the last report
};

TEST(Progress, Table) {
  // Wi-Fi only: the shared ESP and both encryption items drop out, leaving 19 items of total
  // weight 96.
  const ProgressState wifi{.wifi = 1};
  // Wired: total weight 95, so copy_image at 30 gives 30·60 / 95 = 18, and at 100 it gives 6000 /
  // 95 = 63.
  const ProgressState wired{};
  const ProgressState encrypted{.encryption = 1};
  // In the first case the four completed items weigh 4, so (4·100 + 50·60) / 96 = 3400 / 96 gives
  // 35.
  const ProgressCase cases[] = {
      {"worked example: 19 items weigh 96, four done and the copy at half",
       wifi,
       {{W::validation, true, 0}, {W::preflight, true, 0}, {W::revalidation, true, 0},
        {W::storage_prepare, true, 0}, {W::copy_image, false, 50}},
       {W::copy_image, 0, 35}},
      {"wifi profile on a wired installation changes nothing",
       wired,
       {{W::validation, true, 0}, {W::wifi_profile, true, 0}},
       {W::validation, 1, 1}},
      {"encryption item without encryption changes nothing",
       wired,
       {{W::copy_image, false, 40}, {W::open_encryption, true, 0}},
       {W::copy_image, 0, 25}},
      {"encryption items count with encryption",
       encrypted,
       {{W::open_encryption, true, 0}},
       {W::open_encryption, 1, 1}},
      {"shared ESP never counts unless flagged",
       wired,
       {{W::shared_esp, true, 0}},
       {W::validation, 0, 0}},
      {"a lower report keeps the percent",
       wired,
       {{W::copy_image, false, 30}, {W::copy_image, false, 20}},
       {W::copy_image, 0, 18}},
      {"item percent above 100 counts as 100",
       wired,
       {{W::copy_image, false, 250}},
       {W::copy_image, 0, 63}},
      {"partial progress of a finished item is not added twice",
       wired,
       {{W::copy_image, true, 0}, {W::copy_image, false, 100}},
       {W::copy_image, 0, 63}},
  };
  // Each case starts from a copy of its flags, so cases share neither done bits nor the last
  // percent.
  for (const auto& c : cases) {
    ProgressState state = c.state;
    ProgressReport last{};
    // Only the answer to the last report is checked; earlier answers are discarded.
    for (const auto& r : c.reports) last = progress_update(state, r.item, r.completed, r.percent);
    EXPECT_EQ(last.item, c.expected.item) << c.what;
    EXPECT_EQ(last.completed, c.expected.completed) << c.what;
    EXPECT_EQ(last.percent, c.expected.percent) << c.what;
  }
}

TEST(Progress, EverythingDoneStaysAt99) {
  // With every flag set, all 22 items count for a total of 99; all done gives 9900 / 99 = 100,
  // which the clamp holds at 99.
  ProgressState state{.encryption = 1, .shared_esp = 1, .wifi = 1};
  ProgressReport last{};
  for (size_t i = 0; i < kWorkItemCount; ++i) {
    last = progress_update(state, static_cast<WorkItem>(i), true, 100);
  }
  // All 22 low bits are set, one per item.
  EXPECT_EQ(state.done_mask, (1u << kWorkItemCount) - 1);
  EXPECT_EQ(last.percent, 99);
}

TEST(Progress, AppliesFollowsFlags) {
  ProgressState none{};
  ProgressState all{.encryption = 1, .shared_esp = 1, .wifi = 1};
  for (size_t i = 0; i < kWorkItemCount; ++i) {
    auto item = static_cast<WorkItem>(i);
    bool conditional = item == W::shared_esp || item == W::open_encryption ||
                       item == W::close_encryption || item == W::wifi_profile;
    // Without flags exactly the four conditional items are left out.
    EXPECT_EQ(work_item_applies(none, item), !conditional) << work_item_name(item);
    EXPECT_TRUE(work_item_applies(all, item)) << work_item_name(item);
  }
}

// Every short sequence of reports over a few items, in every flag combination:
// the percent never decreases and never reaches 100.
TEST(Progress, ExhaustivelyMonotonic) {
  // The items include the heavy copy_image and two conditional items.
  const WorkItem items[] = {W::validation, W::copy_image, W::open_encryption, W::wifi_profile, W::cleanup};
  const uint32_t percents[] = {0, 40, 100};
  // 30 choices per step: 5 items × completed or not × 3 percents.
  const size_t choices = std::size(items) * 2 * std::size(percents);
  const size_t length = 4;
  size_t sequences = 1;
  // 30^4 = 810,000 sequences per flag combination, eight combinations in all.
  for (size_t i = 0; i < length; ++i) sequences *= choices;
  for (int flags = 0; flags < 8; ++flags) {
    for (size_t seq = 0; seq < sequences; ++seq) {
      // Bits 0, 1 and 2 of flags select encryption, shared ESP and Wi-Fi.
      ProgressState state{.encryption = uint8_t(flags & 1), .shared_esp = uint8_t((flags >> 1) & 1),
                          .wifi = uint8_t((flags >> 2) & 1)};
      uint8_t previous = 0;
      size_t code = seq;
      for (size_t step = 0; step < length; ++step, code /= choices) {
        // The sequence number is read as four base-30 digits, lowest first; each digit splits into
        // an item (mod 5), a completed flag and a percent index.
        size_t choice = code % choices;
        WorkItem item = items[choice % std::size(items)];
        bool completed = (choice / std::size(items)) % 2 == 1;
        uint32_t percent = percents[choice / (std::size(items) * 2)];
        ProgressReport report = progress_update(state, item, completed, percent);
        ASSERT_GE(report.percent, previous) << "flags " << flags << " sequence " << seq;
        ASSERT_LE(report.percent, 99);
        previous = report.percent;
      }
    }
  }
}

TEST(WorkItems, NamesAndWeights) {
  const char* names[] = {"validation",      "preflight",         "shared_esp",     "revalidation",
                         "storage_prepare", "copy_image",        "storage_finish", "open_encryption",
                         "check_filesystem", "resize_filesystem", "mount_target",  "system_files",
                         "wifi_profile",    "accounts",          "policies",       "services",
                         "boot",            "verify",            "sync_target",    "unmount_target",
                         "close_encryption", "cleanup"};
  // The name table must match the item count, 22.
  ASSERT_EQ(std::size(names), kWorkItemCount);
  uint32_t total = 0;
  for (size_t i = 0; i < kWorkItemCount; ++i) {
    EXPECT_EQ(work_item_name(static_cast<WorkItem>(i)), names[i]);
    total += work_item_weight(static_cast<WorkItem>(i));
  }
  // The weights sum to 99, with copy_image alone at 60.
  EXPECT_EQ(total, 99u);
  EXPECT_EQ(work_item_weight(W::copy_image), 60u);
  // Index 22 is one past the last item and falls back to unknown.
  EXPECT_EQ(work_item_name(static_cast<WorkItem>(22)), "unknown");
}

}  // namespace
}  // namespace zox
