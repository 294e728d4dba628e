// Process-wide values of the connector: names of the service, its tasks and its maker.
#pragma once

#include <string>

namespace kestrun {

const std::string& service_name();
const std::string& company_name();
const std::string& restart_task_name();
const std::string& update_task_name();

}  // namespace kestrun
