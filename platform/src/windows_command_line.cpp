/*
 * Converts between a list of argument strings and one Windows command line. quote_windows_argument
 * leaves an element bare unless it is empty or holds whitespace or a double quote; otherwise it
 * wraps the element in quotes and doubles each backslash that comes before a quote or before the
 * closing quote. join_windows_command_line quotes each element and puts one space between them.
 * split_windows_command_line reads the first word by the simpler program-name rules, and every
 * later word by the backslash-and-quote rules that quoting writes.
 */
#include "platform/windows_command_line.h"

namespace platform {
namespace {

// An empty element must be quoted so that it survives as "" instead of vanishing between two
// spaces.
bool needs_quotes(std::string_view element) {
  return element.empty() || element.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string quote_windows_argument(std::string_view element) {
  if (!needs_quotes(element)) return std::string(element);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : element) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a literal quote are doubled, and one more escapes the quote: a\"
      // becomes a\\\" inside the quotes.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote stay as they are, so C:\X is not doubled.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string join_windows_command_line(std::span<const std::string> elements) {
  std::string line;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += quote_windows_argument(elements[i]);
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // The program name: a double quote anywhere in it switches quoting on or off; backslashes are
  // ordinary characters.
  std::string program;
  // Stops at the first blank outside quotes. The name is pushed even when empty, so the result
  // always holds at least one word, even for an empty line.
  for (bool quoted = false; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // An even run of 2n backslashes before a quote gives n backslashes, and the quote then
          // toggles quoting. An odd run of 2n+1 gives n backslashes and a literal quote: \\\"
          // yields \".
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word.push_back('"');
            ++i;
          }
        } else {
          // Backslashes that do not precede a quote are literal.
          word.append(backslashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word.push_back(line[i++]);
    }
    // A word made only of "" is pushed as an empty string, so empty arguments survive.
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace platform
