#include "utils.h"

namespace kestrun {

// Function-local statics give the one-time, thread-safe initialisation on first use.
const std::string& service_name() {
  static const std::string value = "Orvane Lumarel";
  return value;
}

const std::string& company_name() {
  static const std::string value = "Orvane GmbH";
  return value;
}

const std::string& restart_task_name() {
  static const std::string value = service_name() + " Service Restart";
  return value;
}

const std::string& update_task_name() {
  static const std::string value = service_name() + " Update";
  return value;
}

}  // namespace kestrun
