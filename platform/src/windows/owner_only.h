// Files, directories and pipes private to the user: a protected access list that lets only the user
// who runs the connector in (inherited entries, e.g. of a shared folder, no longer apply), and
// LocalSystem where asked for. Private to platform.
#pragma once

#include <windows.h>

#include "platform/files.h"
#include "platform/os_error.h"

namespace platform::win {

// A security descriptor with that list, for CreateFileW and CreateDirectoryW.
class OwnerOnlySecurity {
 public:
  // `container`: a directory, whose entries are inherited by what is created inside it.
  static OsResult<OwnerOnlySecurity> make(bool container, PrivateTo private_to = PrivateTo::user);
  OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  ~OwnerOnlySecurity();

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // Puts the list on an open file (opened with WRITE_DAC).
  OsResult<void> apply(HANDLE file) const;

 private:
  explicit OwnerOnlySecurity(PSECURITY_DESCRIPTOR descriptor);
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The user SID of the running process's token, as a buffer holding a SID.
OsResult<std::string> current_user_sid();

}  // namespace platform::win
