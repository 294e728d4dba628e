#include "entry/logging.h"

#include <cstdio>
#include <memory>

#include "platform/console_logger.h"

namespace kestrun {

void init_console_logger(platform::log::Level level) {
  namespace log = platform::log;
  // The console logger is the only member the process's logger would combine, so it is installed
  // as it is.
  auto logger = std::make_unique<log::ConsoleLogger>(level);
  log::set_max_level(level);
  if (auto installed = log::set_logger(std::move(logger)); !installed) {
    std::fprintf(stderr, "failed to initialize logger: %s\n", installed.error().c_str());
  }
}

}  // namespace kestrun
