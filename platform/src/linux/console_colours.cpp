#include "platform/console_logger.h"

namespace platform::log {

// Terminals and files alike take the escape sequences.
ColourSwitch prepare_console_colours(StandardStream) {
  return {};
}

}  // namespace platform::log
