// Setting a variable of the test process's environment, as std::getenv then sees it. Header-only.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline void set_environment_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace test_support
