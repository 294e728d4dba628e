/*
 * Forwards the connector's early-exit calls unchanged to their platform implementations.
 */
#include "process/process_exit.h"

#include "platform/process_exit.h"

namespace kestrun {

void end_process(int code) {
  platform::end_process(code);
}

void fatal_error(std::string_view text) {
  platform::fatal_error(text);
}

}  // namespace kestrun
