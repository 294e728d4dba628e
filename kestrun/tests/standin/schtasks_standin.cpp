// The stand-in for schtasks.exe that the connector's tests put on the PATH of the child: /query,
// /create /xml and /delete of one task, kept in the stand-in task store of the platform (tasks/
// under the service manager's root), answering with exit codes and texts in schtasks' manner.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/task_service.h"

namespace {

int not_found() {
  std::fputs("ERROR: The system cannot find the file specified.\r\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto service = platform::create_task_service();
  if (!service || !(*service)->connect()) return 1;
  auto folder = (*service)->root_folder();
  if (!folder) return 1;
  if (args.size() == 3 && args[0] == "/query" && args[1] == "/tn") {
    auto xml = (*folder)->task_xml(args[2]);
    if (!xml || !*xml) return not_found();
    std::printf("\r\nFolder: \\\r\nTaskName  Status\r\n%s  Ready\r\n", args[2].c_str());
    return 0;
  }
  if (args.size() == 5 && args[0] == "/create" && args[1] == "/tn" && args[3] == "/xml") {
    std::ifstream in(args[4], std::ios::binary);
    if (!in) return not_found();
    const std::string xml((std::istreambuf_iterator<char>(in)), {});
    auto definition = (*service)->new_task();
    if (!definition || !(*definition)->set_xml(xml) ||
        !(*folder)->register_definition(args[2], **definition)) {
      return 1;
    }
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\r\n",
                args[2].c_str());
    return 0;
  }
  if (args.size() == 4 && args[0] == "/delete" && args[1] == "/tn" && args[3] == "/f") {
    if (!(*folder)->delete_task(args[2])) return not_found();
    std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\r\n",
                args[2].c_str());
    return 0;
  }
  std::fputs("ERROR: Invalid syntax.\r\n", stderr);
  return 1;
}
