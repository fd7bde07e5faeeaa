/*
 * Keeps a fixed table of the distribution's console keymaps. Each row pairs an XKB layout, with
 * its variant after a colon, with a zox- console keymap name and a display name. Rows are looked
 * up by either key with a linear scan that returns the first exact match.
 */
#include "installer/keymap_table.h"

#include <array>

namespace zox {
namespace {

// The size must equal the number of rows listed. More rows fail to compile, while fewer leave
// trailing rows with empty fields that a lookup of empty text would match. Rows stay in byte order
// of the console keymap, so "fr" precedes "fr:latin9".
constexpr std::array<KeymapRow, 41> kRows = {{
    {"be", "zox-be", "Belgian"},
    {"bg", "zox-bg", "Bulgarian"},
    {"br", "zox-br", "Portuguese (Brazil)"},
    {"by", "zox-by", "Belarusian"},
    {"ca", "zox-ca", "French (Canada)"},
    {"ch", "zox-ch", "German (Switzerland)"},
    {"cz", "zox-cz", "Czech"},
    {"de:nodeadkeys", "zox-de-nodeadkeys", "German (no dead keys)"},
    {"dk", "zox-dk", "Danish"},
    {"ee", "zox-ee", "Estonian"},
    {"es", "zox-es", "Spanish"},
    {"fi", "zox-fi", "Finnish"},
    {"fr", "zox-fr", "French"},
    {"fr:latin9", "zox-fr-latin9", "French (legacy, alt.)"},
    {"fr:oss", "zox-fr-oss", "French (alt.)"},
    {"gb", "zox-gb", "English (UK)"},
    {"gr", "zox-gr", "Greek"},
    {"hr", "zox-hr", "Croatian"},
    {"hu", "zox-hu", "Hungarian"},
    {"il", "zox-il", "Hebrew"},
    {"is", "zox-is", "Icelandic"},
    {"it", "zox-it", "Italian"},
    {"latam", "zox-latam", "Spanish (Latin American)"},
    {"lt", "zox-lt", "Lithuanian"},
    {"lv", "zox-lv", "Latvian"},
    {"mk", "zox-mk", "Macedonian"},
    {"no", "zox-no", "Norwegian"},
    {"pl", "zox-pl", "Polish"},
    {"pt", "zox-pt", "Portuguese"},
    {"ro", "zox-ro", "Romanian"},
    {"ro:std", "zox-ro-std", "Romanian (standard)"},
    {"ru", "zox-ru", "Russian"},
    {"se", "zox-se", "Swedish"},
    {"sk:qwerty", "zox-sk-qwerty", "Slovak (QWERTY)"},
    {"th:tis", "zox-th-tis", "Thai (TIS-820.2538)"},
    {"tr", "zox-tr", "Turkish"},
    {"tr:f", "zox-tr-f", "Turkish (F)"},
    {"ua", "zox-ua", "Ukrainian"},
    {"us", "zox-us", "English (US)"},
    {"us:dvorak", "zox-us-dvorak", "English (Dvorak)"},
    {"us:intl", "zox-us-intl", "English (US, intl., with dead keys)"},
}};

}  // namespace

// The span covers all 41 rows and points into static storage, so it never dangles.
std::span<const KeymapRow> keymap_table() noexcept { return kRows; }

// A linear scan is enough for 41 rows. Layouts are unique, so the first match is the only one, and
// an unknown layout yields null.
const KeymapRow* keymap_find(std::string_view layout) noexcept {
  for (const KeymapRow& row : kRows) {
    if (row.layout == layout) return &row;
  }
  return nullptr;
}

// Same scan keyed on the console name. "de" alone finds nothing, because only "zox-de-nodeadkeys"
// is listed.
const KeymapRow* keymap_find_console(std::string_view console_keymap) noexcept {
  for (const KeymapRow& row : kRows) {
    if (row.console_keymap == console_keymap) return &row;
  }
  return nullptr;
}

}  // namespace zox
