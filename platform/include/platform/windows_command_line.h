// Command lines in the Windows form: one text in which the program and its arguments stand joined
// by blanks, each quoted where needed. A service's launch line is kept this way, and the service
// manager splits it again when it starts the service. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One element quoted by the Windows rule: an element that is empty or holds a blank, tab, line
// feed, vertical tab or double quote is put in double quotes, each double quote inside written as
// a backslash and the quote and the backslashes directly before a quote (or before the closing
// quote) doubled; any other element is written unchanged.
std::string quote_windows_argument(std::string_view element);

// The elements quoted one by one and joined by single blanks.
std::string join_windows_command_line(std::span<const std::string> elements);

// Splits a command line as the Windows start-up code does: the program name runs to the next blank
// or tab, or, when it begins with a double quote, to the next double quote (no backslash rules);
// each argument after it follows the backslash and quote rules (2n backslashes before a quote give
// n and the quote opens or closes a quoted part, 2n+1 give n and a literal quote, "" inside a
// quoted part gives one quote).
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace platform
