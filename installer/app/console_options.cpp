#include "installer/app/console_options.h"

#include "installer/model/validators.h"

namespace zox {
namespace {

constexpr std::string_view kConsolePrefix = "console=";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One word of the command line, quotes still in place; `open_quote` tells
// that it ran to the end of the text inside a quote.
struct Token {
  std::string_view text;
  bool open_quote = false;
};

// Reads the token that starts at `pos` (not a blank) and moves `pos` past it.
Token next_token(std::string_view line, size_t& pos) {
  size_t start = pos;
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"')
      quoted = !quoted;
    else if (!quoted && is_blank(c))
      break;
  }
  return {line.substr(start, pos - start), quoted};
}

std::string_view strip_quotes(std::string_view text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

Result<std::string> extract_console_options(std::string_view command_line) {
  std::string options;
  size_t pos = 0;
  while (true) {
    while (pos < command_line.size() && is_blank(command_line[pos])) ++pos;
    if (pos == command_line.size()) break;
    Token token = next_token(command_line, pos);
    std::string_view word = strip_quotes(token.text);
    if (word == "--") break;
    if (!word.starts_with(kConsolePrefix)) continue;
    std::string_view value = strip_quotes(word.substr(kConsolePrefix.size()));
    if (token.open_quote || !is_safe_option_token(value)) return fail(Error::InvalidConsoleOptions);
    if (!options.empty()) options.push_back(' ');
    options.append(kConsolePrefix);
    options.append(value);
  }
  if (options.empty()) options = kDefaultConsoleOptions;
  return options;
}

}  // namespace zox
