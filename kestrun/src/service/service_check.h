// The check-service command: reports on standard output whether the service is installed, how it
// is configured and in which state it is. Only reads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "platform/service_manager.h"

namespace kestrun {

// True after the not-installed report, false after the status report; or the error text.
platform::Result<bool> check_service(platform::ServiceManager& manager);

// The names of the set service-type flags joined by " | ", "(empty)" when none.
std::string service_type_words(std::uint32_t type);
// The names of the set accepted-control flags joined by " | ", "(empty)" when none.
std::string controls_accepted_words(std::uint32_t controls);

}  // namespace kestrun
