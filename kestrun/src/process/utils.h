// Process-wide values of the connector: the names of the service, its tasks and its maker, the HTTP
// client of the cloud requests with the header names and values every cloud request carries, the
// executable's path and the per-user project directories. Each is built once, on first use, under
// thread-safe one-time initialisation, and read-only afterwards: any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/system_info.h"

namespace kestrun {

// A value below that cannot be built is a fatal internal error: the process ends through
// fatal_error (process_exit.h), with "fatal internal error: " and the cause, exit code 101.

const std::string& service_name();
const std::string& company_name();
const std::string& restart_task_name();
const std::string& update_task_name();

// The client of every cloud request (connect limit 10 s, whole request 60 s). A client that cannot
// be built is fatal.
const platform::HttpClient& http_client();

// Header names, in lower case: "x-osversion" and "x-lumarelversion".
const std::string& header_os_version();
const std::string& header_connector_version();

// build_version as a header value; a build text that is no valid header value is fatal.
const std::string& version_header_value();

// The operating-system text, or "unknown" (with one Error record) when it is no valid header value.
const std::string& os_version_header_value();

// The operating-system text made a header value: the text itself, or "unknown" after an Error
// record when the check refuses it. What os_version_header_value builds once.
std::string os_header_value_from(const std::string& os_text);

// The path as UTF-8 text when it is valid Unicode (Linux: its bytes are UTF-8; Windows: it holds no
// unpaired surrogate), else nothing: a text with replacement characters would name another file.
std::optional<std::string> unicode_path_text(const std::filesystem::path& path);

// The running executable's full path; a path that cannot be read or is not valid Unicode is fatal.
const std::string& exe_path();

inline constexpr std::string_view project_dirs_error_text = "unable to initialize project dirs";

// The per-user directories of company_name and "Lumarel", or project_dirs_error_text.
const platform::Result<platform::ProjectDirs>& project_dirs();

// The header set of every cloud request, in this order: authorization (the session key verbatim, no
// scheme word), x-osversion, x-lumarelversion.
std::vector<platform::HttpHeader> cloud_headers(std::string_view session_key);

}  // namespace kestrun
