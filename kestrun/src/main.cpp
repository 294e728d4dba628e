// Process entry of orvane-lumarel: the real operations, the real clock and terminal, then the one
// sub-command the command line names.
#include <string>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "platform/console_encoding.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"
#include "process/process_exit.h"
#include "service/service_operations.h"
#include "sync/sync_dbf_files.h"

int main(int argc, char** argv) {
  // Before the first line: everything the process writes is UTF-8, its lines end with a line feed.
  platform::use_utf8_console_output();
  platform::write_line_feeds_unchanged();
  platform::return_large_blocks_when_freed();
  kestrun::SyncRun sync(kestrun::SyncRun::standard_parts());
  auto service = kestrun::connector_service_operations(platform::local_service_manager(),
                                                       kestrun::steady_service_clock());
  kestrun::EntryEnvironment environment{
      sync, *service, [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
      kestrun::wait_for_key_or_timeout};
  int code = kestrun::run_main(platform::process_arguments(argc, argv), environment);
  // Every outcome but success ends the process at once, background threads included.
  if (code != kestrun::exit_success) kestrun::end_process(code);
  // A successful run lets the cache cleanup it started finish first.
  sync.wait_for_cleanup();
  platform::restore_console_output();
  return kestrun::exit_success;
}
