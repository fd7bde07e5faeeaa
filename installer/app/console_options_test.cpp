/*
 * Runs extract_console_options over a table of command lines and compares each result with its
 * expected text, or with InvalidConsoleOptions where none is given. The cases cover every blank
 * kind, the "--" stop, quotes around tokens and values, whole-prefix matching and rejected bytes.
 */
#include "installer/app/console_options.h"

#include <gtest/gtest.h>

namespace zox {
namespace {

struct Case {
  std::string_view name;
  std::string_view command_line;
  std::string_view options;  // empty: InvalidConsoleOptions
};

// "\"--\"" ends the walk because quotes are stripped before the comparison; "console=" passes with
// its empty value, since an empty value is still a safe token.
constexpr Case kCases[] = {
    {"two values among other tokens",
     "BOOT_IMAGE=/vmlinuz root=LABEL=zox console=ttyS0,115200 quiet console=tty1 rw\n",
     "console=ttyS0,115200 console=tty1"},
    {"none gives the default", "root=/dev/sda2 quiet splash", "console=tty0"},
    {"empty line", "", "console=tty0"},
    {"only blanks of every kind", " \t\n\v\f\r", "console=tty0"},
    {"init arguments after -- are ignored", "console=tty1 -- console=ttyS9", "console=tty1"},
    {"only init arguments", "quiet -- console=ttyS9", "console=tty0"},
    {"a quoted -- ends the walk too", "\"--\" console=ttyS9", "console=tty0"},
    {"whole token in quotes", "quiet \"console=ttyS1,9600\" rw", "console=ttyS1,9600"},
    {"value in quotes", "console=\"ttyS0\"", "console=ttyS0"},
    {"empty value passes", "console= quiet", "console="},
    {"blanks between tokens of every kind", "console=tty1\tconsole=ttyS0\r\nconsole=hvc0",
     "console=tty1 console=ttyS0 console=hvc0"},
    {"quoted blank inside another token does not split it", "opt=\"a console=x\" console=tty2",
     "console=tty2"},
    {"an open quote in another token swallows the rest", "opt=\"a console=tty2", "console=tty0"},
    {"prefix must be whole", "xconsole=tty5 consoles=tty6 Console=tty7", "console=tty0"},
    {"dollar sign", "console=$x", ""},
    {"quote left open", "console=\"tty0", ""},
    {"lone quote as the value", "console=\"", ""},
    {"quote inside the value", "console=tt\"y\"0", ""},
    {"equals sign in the value", "console=tty0=x", ""},
    {"at sign in the value", "console=tty@0", ""},
    {"byte above 0x7f", "console=tty\xc3\xa9", ""},
    {"quoted blank in the value", "console=\"tty0 init=/bin/sh\"", ""},
    {"bad value after a good one", "console=tty1 console=a;b", ""},
};

// An ASSERT stops the whole loop at the first failing case, and the streamed name tells which one
// failed. The error's name is read only when that assertion fails, that is, only when the result
// holds an error.
TEST(ConsoleOptions, Cases) {
  for (const Case& c : kCases) {
    auto options = extract_console_options(c.command_line);
    if (c.options.empty()) {
      ASSERT_FALSE(options) << c.name;
      EXPECT_EQ(options.error(), Error::InvalidConsoleOptions) << c.name;
    } else {
      ASSERT_TRUE(options) << c.name << ": " << error_name(options.error());
      EXPECT_EQ(*options, c.options) << c.name;
    }
  }
}

}  // namespace
}  // namespace zox
