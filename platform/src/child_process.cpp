// What child processes share on every system: a program run to its end.
#include "platform/child_process.h"

namespace platform {

namespace {

// Runs a found program to its end with empty standard input; a failed lookup, spawn or exchange
// fails the whole run with that error's text.
Result<ChildExchange> run_found(const OsResult<std::filesystem::path>& program,
                                std::span<const std::string> args) {
  if (!program) return fail(program.error().text());
  auto child = ChildProcess::spawn(*program, args);
  if (!child) return fail(child.error());
  auto ran = child->exchange("");
  if (!ran) return fail(ran.error());
  // An exchange that returned can still carry read or wait errors; the first one set, in this
  // order, fails the run.
  for (const auto* error : {&ran->out_read_error, &ran->err_read_error, &ran->wait_error}) {
    if (*error) return fail(**error);
  }
  return ran;
}

}  // namespace

Result<ChildExchange> run_program(std::string_view name, std::span<const std::string> args) {
  return run_found(find_program(name), args);
}

Result<ChildExchange> run_system_program(std::string_view name, std::span<const std::string> args) {
  return run_found(find_system_program(name), args);
}

}  // namespace platform
