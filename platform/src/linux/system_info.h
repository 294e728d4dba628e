// The Linux system facts read from os-release (freedesktop.org) and uname. Private to platform.
#pragma once

#include <string_view>

#include "platform/system_info.h"

namespace platform {

// On Linux: type from NAME, version from VERSION_ID, edition from VARIANT and codename from
// VERSION_CODENAME of os-release (/etc/os-release, else /usr/lib/os-release); bitness from the
// kernel's machine name.
// The description from the text of an os-release file and a machine name such as "x86_64".
OsInfo os_info_from(std::string_view os_release_text, std::string_view machine);

}  // namespace platform
