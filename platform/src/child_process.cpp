// What child processes share on every system: a program run to its end.
#include "platform/child_process.h"

namespace platform {

Result<ChildExchange> run_program(std::string_view name, std::span<const std::string> args) {
  auto program = find_program(name);
  if (!program) return fail(program.error().text());
  auto child = ChildProcess::spawn(*program, args);
  if (!child) return fail(child.error());
  return child->exchange("");
}

}  // namespace platform
