// The progress lines of the interactive service commands: the step text and " ..." in grey,
// flushed; then a blank and "OK" in bold green, or a blank and the failure text in bold red (a
// failure that ends the command) or bold yellow (one the command passes over). Standard output;
// main thread.
#pragma once

#include <string_view>

namespace kestrun::progress {

enum class Severity { fatal, warning };

void begin(std::string_view step);
void ok();
void failed(std::string_view text, Severity severity);

}  // namespace kestrun::progress
