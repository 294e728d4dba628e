// Process entry of orvane-lumarel.
#include <cstdio>
#include <cstring>

#include "build_version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("orvane-lumarel %s\n", build_info::build_version());
    return 0;
  }
  std::printf(
      "Usage: orvane-lumarel [--version]\n\nThe sub-commands are not available in this build "
      "yet.\n");
  return argc >= 2 && std::strcmp(argv[1], "--help") != 0 ? 2 : 0;
}
