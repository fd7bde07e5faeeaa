/*
 * Tests for reading a systemd-repart dry run and for the two checks on its result.
 * parse_repart_json is fed hand-built JSON text, and check_repart_plan and check_repart_nodes are
 * fed RepartPartition values built directly. Each test walks a table of cases under SCOPED_TRACE,
 * so a failing case names itself. The cases compare the whole Result: a value on success, or the
 * exact error code on failure.
 */
#include "installer/storage/repart_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zox {
namespace {

// One object as Debian's systemd-repart prints it, with the "partno" the
// newer tool adds.
std::string object(std::string_view type, std::string_view activity, std::string_view extra = {},
                   std::string_view node = "/dev/sda2") {
  // The extra text goes after raw_size and before activity. A key passed in extra therefore
  // appears twice in the object, the second time with the value under test.
  std::string text = "{\"type\":\"" + std::string(type) +
                     "\",\"label\":\"x\",\"uuid\":\"60322cca-dd18-4e43-b8f8-f47148a1c1da\",\"partno\":1,"
                     "\"file\":\"-\",\"node\":\"" +
                     std::string(node) + "\",\"offset\":1048576,\"old_size\":0,\"raw_size\":4096,";
  text += extra;
  text += "\"activity\":\"" + std::string(activity) + "\"}";
  return text;
}

// Lowercase type names come out as the GUID constants. Offset and raw_size are read whether they
// are numbers or quoted strings, as the second object shows. Keys with no field, such as label,
// file and old_size, are accepted and dropped, and so is the trailing newline.
TEST(ParseRepartJson, ReadsWhatSystemdRepartPrints) {
  std::string text =
      "[{\"type\":\"root-x86-64\",\"label\":\"Zox\",\"uuid\":\"60322cca-dd18-4e43-b8f8-f47148a1c1da\",\"partno\":3,"
      "\"file\":\"10-root.conf\",\"node\":\"/dev/loop7p4\",\"offset\":1389363200,\"old_size\":0,"
      "\"raw_size\":2905583616,\"old_padding\":0,\"raw_padding\":0,\"activity\":\"create\"},"
      "{\"type\":\"esp\",\"label\":\"esp\",\"uuid\":\"483d28c8-e063-a246-90bb-364406f93973\",\"partno\":0,"
      "\"file\":\"-\",\"node\":\"/dev/loop7p1\",\"offset\":\"1048576\",\"old_size\":104857600,"
      "\"raw_size\":\"104857600\",\"activity\":\"unchanged\"}]\n";
  auto partitions = parse_repart_json(text);
  ASSERT_TRUE(partitions) << error_name(partitions.error());
  std::vector<RepartPartition> expected = {
      {std::string(kRootX86TypeGuid), "60322cca-dd18-4e43-b8f8-f47148a1c1da", 3, "/dev/loop7p4", 1389363200,
       2905583616, "create"},
      {std::string(kEspTypeGuid), "483d28c8-e063-a246-90bb-364406f93973", 0, "/dev/loop7p1", 1048576, 104857600,
       "unchanged"},
  };
  EXPECT_EQ(*partitions, expected);
}

// Only the exact lowercase names "esp" and "root-x86-64" are mapped, so "ESP" is refused. The two
// known GUIDs match in any case and come out lowercase. Any other GUID or well-formed name passes
// through with its case kept.
TEST(ParseRepartJson, TypeNames) {
  struct Case {
    std::string type;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"esp", std::string(kEspTypeGuid)},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", std::string(kEspTypeGuid)},
      {"root-x86-64", std::string(kRootX86TypeGuid)},
      {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", std::string(kRootX86TypeGuid)},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {"linux-generic", "linux-generic"},
      {"swap", "swap"},
      {"ESP", ""},
      {"Root-x86-64", ""},
      {"", ""},
      {"linux generic", ""},
      {"home/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto partitions = parse_repart_json("[" + object(c.type, "unchanged") + "]");
    if (c.expected.empty()) {
      EXPECT_EQ(partitions, fail(Error::InvalidRepartJson));
    } else {
      ASSERT_TRUE(partitions);
      EXPECT_EQ(partitions->at(0).type, c.expected);
    }
  }
}

TEST(ParseRepartJson, RefusedOutputs) {
  // Erases from the key's opening quote through the next comma. For example, without("type") drops
  // "type":"esp", together with its comma. This only works because no key it removes is the
  // object's last; activity always closes the object.
  auto without = [](std::string_view key) {
    std::string text = object("esp", "unchanged");
    size_t at = text.find("\"" + std::string(key) + "\"");
    size_t end = text.find(',', at);
    text.erase(at, end - at + 1);
    return "[" + text + "]";
  };
  // Refused as a whole: no text, an empty array, a bare object, a non-object element, broken JSON
  // or an unclosed array. Also refused are any missing required key, an empty activity or node, a
  // zero raw_size, a negative offset, a non-numeric partno, a malformed uuid, a non-string node,
  // and a valid object followed by a stray element.
  const std::string cases[] = {
      "",
      "[]",
      "{}",
      "[1]",
      "not json",
      "[" + object("esp", "unchanged"),
      without("type"),
      without("uuid"),
      without("partno"),
      without("node"),
      without("offset"),
      without("raw_size"),
      "[" + object("esp", "") + "]",
      "[" + object("esp", "create", {}, "") + "]",
      "[" + object("esp", "create", "\"raw_size\":0,") + "]",
      "[" + object("esp", "create", "\"offset\":-1,") + "]",
      "[" + object("esp", "create", "\"partno\":\"1x\",") + "]",
      "[" + object("esp", "create", "\"uuid\":\"not-a-uuid\",") + "]",
      "[" + object("esp", "create", "\"node\":7,") + "]",
      "[" + object("esp", "create") + ",2]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_repart_json(text), fail(Error::InvalidRepartJson));
  }
}

// The default raw_size of 1 << 30 equals kRequired below, so a root built with the defaults meets
// the size bound exactly.
RepartPartition partition(std::string_view type, std::string_view activity, uint64_t raw_size = 1 << 30,
                          std::string_view node = "/dev/sda1") {
  return {std::string(type), "60322cca-dd18-4e43-b8f8-f47148a1c1da", 0, std::string(node), 1 << 20, raw_size,
          std::string(activity)};
}

// On a whole disk the plan must create exactly one ESP and one root and touch nothing else, in
// either order. With free space, exactly one ESP must stay unchanged and exactly one root must be
// created, while other partitions may exist only if unchanged. The root must be at least the
// required size: kRequired passes and kRequired - 1 fails. A resized root is refused.
TEST(CheckRepartPlan, Cases) {
  constexpr uint64_t kRequired = 1 << 30;
  const std::string esp(kEspTypeGuid);
  const std::string root(kRootX86TypeGuid);
  const std::string data = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
  struct Case {
    std::string name;
    std::vector<RepartPartition> partitions;
    bool free_space;
    bool ok;
  };
  const Case cases[] = {
      {"whole disk: ESP and root created", {partition(esp, "create"), partition(root, "create")}, false, true},
      {"whole disk: root first", {partition(root, "create"), partition(esp, "create")}, false, true},
      {"whole disk: ESP unchanged", {partition(esp, "unchanged"), partition(root, "create")}, false, false},
      {"whole disk: a third partition",
       {partition(esp, "create"), partition(root, "create"), partition(data, "create")}, false, false},
      {"whole disk: no ESP", {partition(root, "create")}, false, false},
      {"whole disk: two ESPs",
       {partition(esp, "create"), partition(esp, "create"), partition(root, "create")}, false, false},
      {"root smaller than required", {partition(esp, "create"), partition(root, "create", kRequired - 1)}, false,
       false},
      {"root resized instead of created", {partition(esp, "create"), partition(root, "resize")}, false, false},
      {"free space: kept ESP and others",
       {partition(esp, "unchanged"), partition(data, "unchanged"), partition("linux-generic", "unchanged"),
        partition(root, "create")},
       true, true},
      {"free space: ESP created", {partition(esp, "create"), partition(root, "create")}, true, false},
      {"free space: another partition changed",
       {partition(esp, "unchanged"), partition(data, "resize"), partition(root, "create")}, true, false},
      {"free space: no ESP", {partition(data, "unchanged"), partition(root, "create")}, true, false},
      {"free space: two roots",
       {partition(esp, "unchanged"), partition(root, "create"), partition(root, "create")}, true, false},
      {"free space: no root", {partition(esp, "unchanged")}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_repart_plan(c.partitions, c.free_space, kRequired),
              c.ok ? Result<void>() : fail(Error::UnsafeRepartPlan));
  }
}

// A node must be the target followed by a partition number. A "p" separator comes between them
// when the target ends in a digit (nvme0n1p3, loop7p12) and not otherwise (sda3, while sdap3 is
// refused). Refused too: the target itself, another disk, a bare "p", trailing text, a target
// outside /dev, and a path that climbs back out.
TEST(CheckRepartNodes, Cases) {
  struct Case {
    std::string target;
    std::string node;
    bool ok;
  };
  const Case cases[] = {
      {"/dev/nvme0n1", "/dev/nvme0n1p3", true},  {"/dev/nvme0n1", "/dev/nvme0n13", false},
      {"/dev/sda", "/dev/sda3", true},           {"/dev/sda", "/dev/sdap3", false},
      {"/dev/sda", "/dev/sda", false},           {"/dev/sda", "/dev/sdb1", false},
      {"/dev/loop7", "/dev/loop7p12", true},     {"/dev/loop7", "/dev/loop7p", false},
      {"/dev/sda", "/dev/sda1x", false},         {"/dev/", "/dev/1", false},
      {"/tmp/disk", "/tmp/disk1", false},        {"/dev/nvme0n1", "/dev/nvme0n1p3/../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.node);
    EXPECT_EQ(check_repart_nodes({partition(kEspTypeGuid, "create", 1, c.node)}, c.target),
              c.ok ? Result<void>() : fail(Error::UnsafeRepartPlan));
  }
  // A single node on another disk is enough to refuse the whole list.
  EXPECT_EQ(check_repart_nodes({partition(kEspTypeGuid, "create", 1, "/dev/sda1"),
                                partition(kRootX86TypeGuid, "create", 1, "/dev/sdb2")},
                               "/dev/sda"),
            fail(Error::UnsafeRepartPlan));
}

}  // namespace
}  // namespace zox
