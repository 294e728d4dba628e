// Console logging set-up of the interactive sub-commands: installs the coloured console logger as
// the process's one logger. Called once, on the main thread, right after the command line is
// parsed.
#pragma once

#include "platform/log.h"

namespace kestrun {

// Sets the facade's maximum level to the given level and installs the console logger with that
// filter. When a logger is installed already (the event-log logger of the service configuration)
// that one stays and "failed to initialize logger: " with the reason goes to standard error; the
// maximum level is the given one either way.
void init_console_logger(platform::log::Level level);

}  // namespace kestrun
