// The pipes of a child's standard streams: one named pipe each, under a name nobody can guess and
// with an access list for the user who runs the connector only, so that no other local user can
// open or squat it (and make every call of dsrequest.exe, schtasks or msiexec fail). Private to
// platform.
#pragma once

#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "windows/win_util.h"

namespace platform::win {

// Our end overlapped, the child's end inheritable.
struct ChildPipe {
  std::wstring name;
  UniqueHandle ours;
  UniqueHandle child;
};

// `child_reads`: the child's standard input (we write), else one of its outputs (we read).
OsResult<ChildPipe> make_child_pipe(bool child_reads);

}  // namespace platform::win
