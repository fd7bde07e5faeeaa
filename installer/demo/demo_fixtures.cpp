/*
 * Builds every demo fixture at compile time: Wi-Fi networks, keymaps, time zones with their local
 * clock readings, disks and install targets. Patterned texts are produced by constexpr make_*
 * functions into FixedText buffers held in constexpr globals, and the ChoiceEntry and
 * TimezoneEntry rows store string_views into those buffers. Because of this, the spans and
 * snapshots returned by the public functions stay valid for the whole program. Zone entries derive
 * their local time and date from one fixed instant plus each zone's offset. check_demo_fixtures
 * checks the zone catalogue at run time.
 */
#include "installer/demo/demo_fixtures.h"

#include <array>

#include "installer/console/keymap_table.h"

namespace zox {
namespace {

// A fixed-capacity text built at compile time, for the fixture texts that
// follow a pattern (numbered ids, generated labels, local clock readings).
template <size_t N>
struct FixedText {
  // N must hold the longest text built into it; size counts the bytes written so far.
  std::array<char, N> bytes{};
  size_t size = 0;

  // Returns *this so that additions chain into one expression.
  constexpr FixedText& add(std::string_view text) {
    for (char c : text) bytes[size++] = c;
    return *this;
  }
  // Digits are collected lowest first, padded with zeros up to min_digits, then written highest
  // first. For example, add_number(7, 2) writes "07" and add_number(14) writes "14".
  constexpr FixedText& add_number(unsigned value, unsigned min_digits = 1) {
    char digits[10] = {};
    unsigned count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count < min_digits) digits[count++] = '0';
    while (count > 0) bytes[size++] = digits[--count];
    return *this;
  }
  // The view points into bytes, so it lasts only as long as this object; the fixtures keep theirs
  // in constexpr globals.
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// ---- Wi-Fi networks ----

constexpr std::array<std::string_view, 12> kPlaces = {
    "Coffee House",    "Library Annex",   "Studio Network",  "Maker Space",
    "Garden Office",   "Transit Lounge",  "Riverside Guest", "Observatory Lab",
    "Community Fiber", "Harbor Terminal", "North Hall Guest", "Workshop Mesh",
};

// One id slot and one label slot per numbered fixture; both networks and disks fill this type, so
// neither count may exceed 72.
struct NumberedTexts {
  std::array<FixedText<24>, 72> ids{};
  std::array<FixedText<40>, 72> labels{};
};

// Networks 0 and 1 have fixed labels. From 2 on, labels cycle through kPlaces with a two-digit
// number: n = 2 gives "Coffee House 02", and n = 14 wraps back to "Coffee House 14".
constexpr NumberedTexts make_network_texts() {
  NumberedTexts texts;
  for (unsigned n = 0; n < kDemoNetworkCount; ++n) {
    texts.ids[n].add("fixture-wifi-").add_number(n);
    if (n == 0) {
      texts.labels[n].add("Zox Lab");
    } else if (n == 1) {
      texts.labels[n].add("Home Network");
    } else {
      texts.labels[n].add(kPlaces[(n - 2) % kPlaces.size()]).add(" ").add_number(n, 2);
    }
  }
  return texts;
}

// Global and constexpr, so the string_views in kNetworks point into storage that outlives every
// caller.
constexpr NumberedTexts kNetworkTexts = make_network_texts();

// Every ninth network from the ninth on is open.
constexpr bool network_is_open(unsigned n) { return n != 0 && n % 9 == 0 && n <= 63; }

constexpr std::array<ChoiceEntry, kDemoNetworkCount> make_networks() {
  std::array<ChoiceEntry, kDemoNetworkCount> rows{};
  for (unsigned n = 0; n < rows.size(); ++n) {
    // The last value is 0 for an open network and 1 for a secured one.
    rows[n] = ChoiceEntry{kNetworkTexts.ids[n].view(), kNetworkTexts.labels[n].view(), std::nullopt,
                          static_cast<uint8_t>(network_is_open(n) ? 0 : 1)};
  }
  return rows;
}

constexpr std::array<ChoiceEntry, kDemoNetworkCount> kNetworks = make_networks();

// ---- Keyboard layouts ----

// The common layouts first, then further console keymaps in byte order.
constexpr std::array<std::string_view, 128> kPlainKeymaps = {
    "us", "gb", "de", "br-abnt2", "by", "cf", "cz", "dk", "es", "fi", "fr", "gr", "hu", "it",
    "jp106", "nl", "no", "pl", "pt-latin1", "ro", "ru", "sv-latin1",
    "3l", "ANSI-dvorak", "adnw", "applkey", "azerty", "backspace", "bashkir", "be-latin1",
    "bg-cp1251", "bg-cp855", "bg_bds-cp1251", "bg_bds-utf8", "bg_pho-cp1251", "bg_pho-utf8", "bone",
    "br-abnt", "br-latin1-abnt2", "br-latin1-us", "by-cp1251", "bywin-cp1251", "ca", "carpalx",
    "carpalx-full", "colemak", "croat", "ctrl", "cz-cp1250", "cz-lat2", "cz-lat2-prog", "cz-qwertz",
    "cz-us-qwertz", "de-latin1", "de-latin1-nodeadkeys", "de-mobii", "de_CH-latin1", "de_alt_UTF-8",
    "defkeymap", "defkeymap_V1.0", "dk-latin1", "dvorak", "dvorak-ca-fr", "dvorak-de", "dvorak-es",
    "dvorak-fr", "dvorak-l", "dvorak-la", "dvorak-no", "dvorak-programmer", "dvorak-r", "dvorak-ru",
    "dvorak-sv-a1", "dvorak-sv-a5", "dvorak-uk", "dvorak-ukp", "emacs", "emacs2", "es-cp850",
    "es-olpc", "et", "et-nodeadkeys", "euro", "euro1", "euro2", "fa", "fr-afnor", "fr-bepo",
    "fr-bepo-latin9", "fr-latin1", "fr-latin9", "fr-pc", "fr_CH", "fr_CH-latin1", "ge", "gr-pc",
    "hcesar", "hu101", "ie", "il", "il-heb", "il-phonetic", "is-latin1", "is-latin1-us", "it-ibm",
    "it2", "kazakh", "keypad", "koy", "ky_alt_sh-UTF-8", "kyrgyz", "la-latin1", "lt", "lt.baltic",
    "lt.l4", "lv", "lv-tilde", "mac-no", "mk", "mk-cp1251", "mk-utf", "mk0", "mod-dh-ansi-us",
    "mod-dh-ansi-us-awing", "mod-dh-ansi-us-fatz", "mod-dh-ansi-us-fatz-wide",
    "mod-dh-ansi-us-wide", "mod-dh-iso-uk",
};

// The plain keymaps are labelled with their own names, the distribution's
// own keymaps with their display names.
constexpr std::array<ChoiceEntry, kDemoKeymapCount> make_keymaps() {
  // n runs through both sources in order. kDemoKeymapCount therefore has to cover the 128 plain
  // names plus every row of kKeymapTable, which follow the plain names in table order.
  std::array<ChoiceEntry, kDemoKeymapCount> rows{};
  size_t n = 0;
  for (std::string_view name : kPlainKeymaps) rows[n++] = ChoiceEntry{name, name, std::nullopt, 0};
  for (const KeymapRow& row : kKeymapTable) {
    rows[n++] = ChoiceEntry{row.console_keymap, row.display_name, std::nullopt, 0};
  }
  return rows;
}

constexpr std::array<ChoiceEntry, kDemoKeymapCount> kKeymaps = make_keymaps();

// ---- Time zones ----

struct ZoneFixture {
  // The utc_offset text has the fixed form sign, two hour digits, colon and two minute digits,
  // which offset_minutes reads by position.
  std::string_view name;
  std::string_view utc_offset;
  std::string_view abbreviation;
};

// Sorted by offset, then name; offsets and abbreviations as on 2026-08-25.
constexpr std::array<ZoneFixture, kDemoTimezoneCount> kZones = {{
    {"Pacific/Niue", "-11:00", "-11"},
    {"Pacific/Honolulu", "-10:00", "HST"},
    {"Pacific/Rarotonga", "-10:00", "-10"},
    {"America/Adak", "-09:00", "HDT"},
    {"America/Juneau", "-08:00", "AKDT"},
    {"America/Nome", "-08:00", "AKDT"},
    {"Pacific/Pitcairn", "-08:00", "-08"},
    {"America/Fort_Nelson", "-07:00", "MST"},
    {"America/Los_Angeles", "-07:00", "PDT"},
    {"America/Mazatlan", "-07:00", "MST"},
    {"America/Phoenix", "-07:00", "MST"},
    {"America/Whitehorse", "-07:00", "MST"},
    {"America/Boise", "-06:00", "MDT"},
    {"America/Chihuahua", "-06:00", "CST"},
    {"America/Denver", "-06:00", "MDT"},
    {"America/Guatemala", "-06:00", "CST"},
    {"America/Managua", "-06:00", "CST"},
    {"America/Monterrey", "-06:00", "CST"},
    {"America/Tegucigalpa", "-06:00", "CST"},
    {"Pacific/Galapagos", "-06:00", "-06"},
    {"America/Chicago", "-05:00", "CDT"},
    {"America/Indiana/Knox", "-05:00", "CDT"},
    {"America/Jamaica", "-05:00", "EST"},
    {"America/Menominee", "-05:00", "CDT"},
    {"America/North_Dakota/New_Salem", "-05:00", "CDT"},
    {"America/Panama", "-05:00", "EST"},
    {"America/Rio_Branco", "-05:00", "-05"},
    {"America/Boa_Vista", "-04:00", "-04"},
    {"America/Caracas", "-04:00", "-04"},
    {"America/Grand_Turk", "-04:00", "EDT"},
    {"America/Indiana/Indianapolis", "-04:00", "EDT"},
    {"America/Indiana/Petersburg", "-04:00", "EDT"},
    {"America/Indiana/Winamac", "-04:00", "EDT"},
    {"America/Kentucky/Monticello", "-04:00", "EDT"},
    {"America/Manaus", "-04:00", "-04"},
    {"America/New_York", "-04:00", "EDT"},
    {"America/Porto_Velho", "-04:00", "-04"},
    {"America/Santo_Domingo", "-04:00", "AST"},
    {"America/Araguaina", "-03:00", "-03"},
    {"America/Argentina/Cordoba", "-03:00", "-03"},
    {"America/Argentina/Mendoza", "-03:00", "-03"},
    {"America/Argentina/Salta", "-03:00", "-03"},
    {"America/Argentina/Tucuman", "-03:00", "-03"},
    {"America/Bahia", "-03:00", "-03"},
    {"America/Cayenne", "-03:00", "-03"},
    {"America/Glace_Bay", "-03:00", "ADT"},
    {"America/Maceio", "-03:00", "-03"},
    {"America/Montevideo", "-03:00", "-03"},
    {"America/Recife", "-03:00", "-03"},
    {"America/Thule", "-03:00", "ADT"},
    {"Antarctica/Rothera", "-03:00", "-03"},
    {"America/St_Johns", "-02:30", "NDT"},
    {"America/Miquelon", "-02:00", "-02"},
    {"America/Nuuk", "-01:00", "-01"},
    {"Atlantic/Cape_Verde", "-01:00", "-01"},
    {"Africa/Monrovia", "+00:00", "GMT"},
    {"Atlantic/Azores", "+00:00", "+00"},
    {"Etc/UTC", "+00:00", "UTC"},
    {"Africa/Casablanca", "+01:00", "+01"},
    {"Africa/Ndjamena", "+01:00", "WAT"},
    {"Atlantic/Faroe", "+01:00", "WEST"},
    {"Europe/Dublin", "+01:00", "IST"},
    {"Europe/London", "+01:00", "BST"},
    {"Africa/Johannesburg", "+02:00", "SAST"},
    {"Africa/Maputo", "+02:00", "CAT"},
    {"Africa/Windhoek", "+02:00", "CAT"},
    {"Europe/Belgrade", "+02:00", "CEST"},
    {"Europe/Berlin", "+02:00", "CEST"},
    {"Europe/Gibraltar", "+02:00", "CEST"},
    {"Europe/Madrid", "+02:00", "CEST"},
    {"Europe/Prague", "+02:00", "CEST"},
    {"Europe/Vienna", "+02:00", "CEST"},
    {"Europe/Zurich", "+02:00", "CEST"},
    {"Africa/Cairo", "+03:00", "EEST"},
    {"Asia/Baghdad", "+03:00", "+03"},
    {"Asia/Famagusta", "+03:00", "EEST"},
    {"Asia/Hebron", "+03:00", "EEST"},
    {"Asia/Qatar", "+03:00", "+03"},
    {"Europe/Bucharest", "+03:00", "EEST"},
    {"Europe/Helsinki", "+03:00", "EEST"},
    {"Europe/Kyiv", "+03:00", "EEST"},
    {"Europe/Riga", "+03:00", "EEST"},
    {"Europe/Sofia", "+03:00", "EEST"},
    {"Europe/Volgograd", "+03:00", "MSK"},
    {"Asia/Dubai", "+04:00", "+04"},
    {"Asia/Yerevan", "+04:00", "+04"},
    {"Europe/Saratov", "+04:00", "+04"},
    {"Asia/Kabul", "+04:30", "+0430"},
    {"Antarctica/Vostok", "+05:00", "+05"},
    {"Asia/Aqtobe", "+05:00", "+05"},
    {"Asia/Dushanbe", "+05:00", "+05"},
    {"Asia/Oral", "+05:00", "+05"},
    {"Asia/Samarkand", "+05:00", "+05"},
    {"Indian/Maldives", "+05:00", "+05"},
    {"Asia/Kolkata", "+05:30", "IST"},
    {"Asia/Kathmandu", "+05:45", "+0545"},
    {"Asia/Bishkek", "+06:00", "+06"},
    {"Asia/Thimphu", "+06:00", "+06"},
    {"Asia/Yangon", "+06:30", "+0630"},
    {"Asia/Bangkok", "+07:00", "+07"},
    {"Asia/Hovd", "+07:00", "+07"},
    {"Asia/Novokuznetsk", "+07:00", "+07"},
    {"Asia/Pontianak", "+07:00", "WIB"},
    {"Asia/Hong_Kong", "+08:00", "HKT"},
    {"Asia/Macau", "+08:00", "CST"},
    {"Asia/Manila", "+08:00", "PST"},
    {"Asia/Taipei", "+08:00", "CST"},
    {"Australia/Eucla", "+08:45", "+0845"},
    {"Asia/Dili", "+09:00", "+09"},
    {"Asia/Pyongyang", "+09:00", "KST"},
    {"Asia/Tokyo", "+09:00", "JST"},
    {"Pacific/Palau", "+09:00", "+09"},
    {"Australia/Adelaide", "+09:30", "ACST"},
    {"Australia/Darwin", "+09:30", "ACST"},
    {"Asia/Vladivostok", "+10:00", "+10"},
    {"Australia/Lindeman", "+10:00", "AEST"},
    {"Australia/Sydney", "+10:00", "AEST"},
    {"Australia/Lord_Howe", "+10:30", "+1030"},
    {"Asia/Srednekolymsk", "+11:00", "+11"},
    {"Pacific/Efate", "+11:00", "+11"},
    {"Pacific/Norfolk", "+11:00", "+11"},
    {"Asia/Kamchatka", "+12:00", "+12"},
    {"Pacific/Auckland", "+12:00", "NZST"},
    {"Pacific/Kwajalein", "+12:00", "+12"},
    {"Pacific/Chatham", "+12:45", "+1245"},
    {"Pacific/Apia", "+13:00", "+13"},
    {"Pacific/Tongatapu", "+13:00", "+13"},
    {"Pacific/Kiritimati", "+14:00", "+14"},
}};

// The catalogue's instant is 12:00:00 UTC on Tuesday 2026-08-25.
constexpr int kInstantMinutes = 12 * 60;

// Reads the sign at index 0, the hours at indices 1 and 2 and the minutes at 4 and 5, skipping the
// colon. "-02:30" gives -(2 × 60 + 30) = -150, and "+05:45" gives 345.
constexpr int offset_minutes(std::string_view offset) {
  int minutes = ((offset[1] - '0') * 10 + (offset[2] - '0')) * 60 + (offset[4] - '0') * 10 + (offset[5] - '0');
  return offset[0] == '-' ? -minutes : minutes;
}

// Only a wrap past midnight is handled. With the instant at 720 minutes and offsets from -11:00 to
// +14:00, sums run from 60 to 1560, and +14:00 wraps to 120, so every result lies in 0 to 1439.
constexpr int local_minutes_of(const ZoneFixture& zone) {
  int minutes = kInstantMinutes + offset_minutes(zone.utc_offset);
  return minutes >= 24 * 60 ? minutes - 24 * 60 : minutes;
}

constexpr std::array<FixedText<8>, kDemoTimezoneCount> make_zone_times() {
  std::array<FixedText<8>, kDemoTimezoneCount> times{};
  for (size_t i = 0; i < kZones.size(); ++i) {
    int minutes = local_minutes_of(kZones[i]);
    // Formats HH:MM:00; +05:45 gives 720 + 345 = 1065 minutes, written as "17:45:00".
    times[i].add_number(minutes / 60, 2).add(":").add_number(minutes % 60, 2).add(":00");
  }
  return times;
}

constexpr std::array<FixedText<8>, kDemoTimezoneCount> kZoneTimes = make_zone_times();

constexpr std::array<TimezoneEntry, kDemoTimezoneCount> make_zone_entries() {
  std::array<TimezoneEntry, kDemoTimezoneCount> entries{};
  for (size_t i = 0; i < kZones.size(); ++i) {
    const ZoneFixture& zone = kZones[i];
    // Uses the same test as the wrap in local_minutes_of, so zones at +12:00 or later get the
    // later date text, matching their wrapped time.
    bool next_day = kInstantMinutes + offset_minutes(zone.utc_offset) >= 24 * 60;
    // The zone name serves as both id and label; the local minutes, always below 1440 here, fit a
    // uint16_t.
    entries[i] = TimezoneEntry{zone.name,
                               zone.name,
                               next_day ? "Wed 2026-08-26" : "Tue 2026-08-25",
                               kZoneTimes[i].view(),
                               zone.utc_offset,
                               zone.abbreviation,
                               static_cast<uint16_t>(local_minutes_of(zone))};
  }
  return entries;
}

constexpr std::array<TimezoneEntry, kDemoTimezoneCount> kZoneEntries = make_zone_entries();

// ---- Disks ----

constexpr std::array<std::string_view, 4> kBuses = {"NVMe", "SATA", "USB SSD", "SAS"};
constexpr std::array<std::string_view, 6> kSizes = {"1 TB", "2 TB", "4 TB", "8 TB", "256 GB", "512 GB"};

constexpr NumberedTexts make_disk_texts() {
  NumberedTexts texts;
  for (unsigned n = 0; n < kDemoDiskCount; ++n) {
    texts.ids[n].add("fixture-disk-").add_number(n);
    FixedText<40>& label = texts.labels[n];
    // Disk 0 is 1 TB and disk 1 is 512 GB; from disk 2 on, sizes cycle through kSizes starting at
    // "1 TB".
    std::string_view size = n == 0 ? "1 TB" : n == 1 ? "512 GB" : kSizes[(n - 2) % kSizes.size()];
    label.add(size).add(" ").add(kBuses[n % kBuses.size()]).add(" - ");
    if (n % 4 == 0) {
      // Every disk whose number is a multiple of 4, disk 0 included, gets an nvme path carrying
      // its own number.
      label.add("/dev/nvme").add_number(n).add("n1");
    } else if (n == 1) {
      label.add("/dev/sda");
    } else {
      // Other disks from 2 on get two letters from n - 2 in base 26: n = 2 gives sdaa, n = 27 sdaz
      // and n = 28 sdba.
      const char first = static_cast<char>('a' + (n - 2) / 26);
      const char second = static_cast<char>('a' + (n - 2) % 26);
      label.add("/dev/sd").add(std::string_view(&first, 1)).add(std::string_view(&second, 1));
    }
  }
  return texts;
}

// Global and constexpr for the same reason as kNetworkTexts: kDisks stores views into it.
constexpr NumberedTexts kDiskTexts = make_disk_texts();

// Disk rows carry 0 in the last value, as all keymap rows do.
constexpr std::array<ChoiceEntry, kDemoDiskCount> make_disks() {
  std::array<ChoiceEntry, kDemoDiskCount> rows{};
  for (unsigned n = 0; n < rows.size(); ++n) {
    rows[n] = ChoiceEntry{kDiskTexts.ids[n].view(), kDiskTexts.labels[n].view(), std::nullopt, 0};
  }
  return rows;
}

constexpr std::array<ChoiceEntry, kDemoDiskCount> kDisks = make_disks();

// ---- Install targets ----

constexpr std::string_view kFixturePartuuid = "11111111-2222-4333-8444-555555555555";

// Every partition fixture gets the same PARTUUID and a 1 in the fourth value; fixture_gap sets
// entry and that value to 0 and leaves the PARTUUID empty.
constexpr GptRegion fixture_partition(uint64_t start, uint64_t size, uint64_t entry) {
  return GptRegion{start, size, entry, 1, partuuid_from(kFixturePartuuid)};
}

constexpr GptRegion fixture_gap(uint64_t start, uint64_t size) { return GptRegion{start, size, 0, 0, {}}; }

// Five targets on fixture-disk-0 and two on fixture-disk-1, in start order and contiguous. On disk
// 0, 2048 + 1048576 = 1050624 starts the second target and 537954304 + 268435456 = 806389760
// starts the last; on disk 1, 2048 + 134217728 = 134219776 starts the gap. The MiB in the labels
// follow from 512-byte sectors, so 1048576 sectors make 512 MiB. The last field holds a reason
// text for protected targets such as the first, which a review refuses, and nullopt for the
// others.
constexpr std::array<InstallTarget, kDemoTargetCount> kTargets = {{
    {"fixture-disk-0", "/dev/nvme0n1p1  512 MiB  vfat",
     "PARTLABEL: EFI system\nFS label: SYSTEM\nType: EFI System Partition",
     fixture_partition(2048, 1048576, 0), "Protected EFI system partition"},
    {"fixture-disk-0", "/dev/nvme0n1p2  16 MiB  reserved",
     "PARTLABEL: Microsoft reserved\nFS label: (none)\nType: Microsoft Reserved",
     fixture_partition(1050624, 32768, 1), "Reserved partition"},
    {"fixture-disk-0", "/dev/nvme0n1p3  262144 MiB  ntfs",
     "PARTLABEL: Windows data\nFS label: Windows\nType: Microsoft basic data",
     fixture_partition(1083392, 536870912, 2), std::nullopt},
    {"fixture-disk-0", "Unallocated  131072 MiB  at LBA 537954304",
     "No existing filesystem in this region.\nNew Zox-only ESP and root, both inside this gap.\n"
     "Existing Windows partition and boot files preserved.",
     fixture_gap(537954304, 268435456), std::nullopt},
    {"fixture-disk-0", "/dev/nvme0n1p4  1024 MiB  ntfs",
     "PARTLABEL: Windows recovery\nFS label: Recovery\nType: Windows recovery",
     fixture_partition(806389760, 2097152, 3), "Protected recovery partition"},
    {"fixture-disk-1", "/dev/sda1  65536 MiB  ext4",
     "PARTLABEL: Data\nFS label: Archive\nType: Linux filesystem",
     fixture_partition(2048, 134217728, 0), std::nullopt},
    {"fixture-disk-1", "Unallocated  262144 MiB  at LBA 134219776",
     "New Zox-only ESP and root inside this exact gap.",
     fixture_gap(134219776, 536870912), std::nullopt},
}};

}  // namespace

// Spans over the constexpr arrays, valid for the whole program.
std::span<const ChoiceEntry> demo_networks() noexcept { return kNetworks; }
std::span<const ChoiceEntry> demo_keymaps() noexcept { return kKeymaps; }
std::span<const ChoiceEntry> demo_disks() noexcept { return kDisks; }
std::span<const InstallTarget> demo_targets() noexcept { return kTargets; }

// Wraps kZoneEntries together with the catalogue's version text and instant text.
TimezoneCatalogue demo_timezones() noexcept {
  return TimezoneCatalogue{"2026c", "2026-08-25T12:00:00Z", kZoneEntries};
}

// Bundles views of the same static fixtures, with Wi-Fi reported as available.
InventorySnapshot demo_snapshot() noexcept {
  return InventorySnapshot{kNetworks, kKeymaps, demo_timezones(), kDisks, kTargets,
                           install_step_titles(), WifiStatus::available};
}

// Fails with InvalidInventory at the first entry that has an empty text or local minutes above
// 1439, the last minute of a day; an empty catalogue passes.
Result<void> check_demo_timezones(const TimezoneCatalogue& catalogue) noexcept {
  for (const TimezoneEntry& entry : catalogue.entries) {
    for (std::string_view text : {entry.name, entry.label, entry.date, entry.time, entry.utc_offset,
                                  entry.abbreviation}) {
      if (text.empty()) return fail(Error::InvalidInventory);
    }
    if (entry.local_minutes > 1439) return fail(Error::InvalidInventory);
  }
  return {};
}

// Only the time zone catalogue is checked at run time.
Result<void> check_demo_fixtures() noexcept { return check_demo_timezones(demo_timezones()); }

}  // namespace zox
