#pragma once
// The distribution's own console keymaps: which XKB layout each stands for
// and the name the screens show for it. Discovery labels keymap rows from it,
// keyboard detection maps a detected layout to a console keymap through it,
// and the demo lists its rows.

#include <array>
#include <span>
#include <string_view>

namespace zox {

struct KeymapRow {
  std::string_view layout;          // XKB layout, with ":" and the variant when there is one
  std::string_view console_keymap;  // "zox-" + layout [+ "-" + variant]
  std::string_view display_name;
};

// The 41 rows, ordered by console keymap in byte order. Visible here so that
// the demo fixtures can build their keymap list from it at compile time.
inline constexpr std::array<KeymapRow, 41> kKeymapTable = {{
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

std::span<const KeymapRow> keymap_table() noexcept;

// The first row whose layout equals the text byte for byte, or null.
const KeymapRow* keymap_find(std::string_view layout) noexcept;

// The first row whose console keymap equals the text byte for byte, or null.
const KeymapRow* keymap_find_console(std::string_view console_keymap) noexcept;

}  // namespace zox
