/*
 * Turns values into the short texts the screens show: a byte count as whole MiB or GiB, a UTC
 * offset line, and a plain-words name for the character on a key. The two formatters write piece
 * by piece into a TextWriter and stop at the first failed write, returning its error.
 * key_description finds the character in kKeyNames, then maps that row's character name through
 * kFriendlierNames.
 */
#include "installer/ui/text_formats.h"

namespace zox {
namespace {

// One table row. In kFriendlierNames the first field holds a character name taken from kKeyNames,
// not a character, and the second holds the name shown in its place.
struct KeyName {
  std::string_view character;
  std::string_view name;
};

// The characters that the detection questions show on keys, with the names
// of their Unicode characters (shortened where that is still unambiguous).
constexpr KeyName kKeyNames[] = {
    {")", ")"}, {"@", "@"}, {"b", "b"}, {"n", "n"}, {"q", "q"}, {"r", "r"}, {"u", "u"},
    {"v", "v"}, {"w", "w"}, {"y", "y"}, {"z", "z"},
    {"£", "pound sign"},
    {"¨", "diaeresis"},
    {"º", "masculine ordinal indicator"},
    {"ß", "latin sharp s"},
    {"ä", "latin a with diaeresis"},
    {"å", "latin a with ring above"},
    {"æ", "latin ae"},
    {"ç", "latin c with cedilla"},
    {"è", "latin e with grave"},
    {"é", "latin e with acute"},
    {"ñ", "latin n with tilde"},
    {"ö", "latin o with diaeresis"},
    {"ü", "latin u with diaeresis"},
    {"œ", "latin small ligature oe"},
    {"š", "latin s with caron"},
    {"ș", "latin s with comma below"},
    {"ə", "latin schwa"},
    {"γ", "greek gamma"},
    {"ζ", "greek zeta"},
    {"ν", "greek nu"},
    {"υ", "greek upsilon"},
    {"ψ", "greek psi"},
    {"ω", "greek omega"},
    {"г", "cyrillic ghe"},
    {"и", "cyrillic i"},
    {"у", "cyrillic u"},
    {"ч", "cyrillic che"},
    {"ы", "cyrillic yeru"},
    {"љ", "cyrillic lje"},
    {"ѝ", "cyrillic i with grave"},
    {"ב", "hebrew bet"},
    {"ה", "hebrew he"},
    {"ภ", "thai character pho samphao"},
};
// Fails the build if a row is added to or dropped from kKeyNames without this count changing with
// it.
static_assert(std::size(kKeyNames) == 44);

// Names a user recognises faster than the character names.
constexpr KeyName kFriendlierNames[] = {
    {"diaeresis", "two dots"},
    {"latin a with diaeresis", "a with two dots"},
    {"latin o with diaeresis", "o with two dots"},
    {"latin u with diaeresis", "u with two dots"},
    {"latin a with ring above", "a with a ring"},
    {"latin e with acute", "e with / accent"},
    {"latin e with grave", "e with \\ accent"},
    {"latin c with cedilla", "c with a hook below"},
    {"latin n with tilde", "n with a ~ above"},
    {"latin s with caron", "s with a v above"},
    {"latin s with comma below", "s with a comma below"},
    {"latin schwa", "upside-down e"},
    {"latin small ligature oe", "joined o and e"},
    {"latin ae", "joined a and e"},
    {"masculine ordinal indicator", "small raised o"},
    {"thai character pho samphao", "Thai pho samphao"},
};

}  // namespace

Result<void> format_size_text(TextWriter& writer, uint64_t bytes) noexcept {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Integer division rounds down: 1073741823 bytes gives 1023 MiB and 512110190592 gives 476 GiB,
  // while UINT64_MAX still fits as 17179869183 GiB.
  if (bytes < kGiB) {
    TRY(writer.write_decimal(bytes / kMiB));
    return writer.write(" MiB");
  }
  TRY(writer.write_decimal(bytes / kGiB));
  return writer.write(" GiB");
}

Result<void> format_utc_line(TextWriter& writer, std::string_view offset, std::string_view abbreviation) noexcept {
  TRY(writer.write("UTC "));
  TRY(writer.write(offset));
  TRY(writer.write(" - "));
  return writer.write(abbreviation);
}

// Takes the first row whose character equals the argument byte for byte, so a two-character string
// such as "éé" matches no row and comes back unchanged. In that case the returned view points into
// the caller's storage; otherwise it points into the static tables.
std::string_view key_description(std::string_view character) noexcept {
  for (const KeyName& key : kKeyNames) {
    if (key.character != character) continue;
    for (const KeyName& friendly : kFriendlierNames) {
      if (friendly.character == key.name) return friendly.name;
    }
    // No friendlier name: "latin sharp s" becomes "sharp s", while greek, cyrillic, hebrew and
    // thai names keep their script word.
    std::string_view name = key.name;
    if (name.starts_with("latin ")) name.remove_prefix(6);
    return name;
  }
  return character;
}

}  // namespace zox
