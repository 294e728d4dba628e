/*
 * Console encoding hooks that do nothing here; output passes through unchanged.
 */
#include "platform/console_encoding.h"

namespace platform {

void use_utf8_console_output() {}

void restore_console_output() {}

void write_line_feeds_unchanged() {}

}  // namespace platform
