// osslsigncode's verify checks every signature of the file and the chain of each to the roots
// given, and ends with 0 only when all hold. It names each signature's signer in its report, in a
// section "Signer's certificate:" whose "Signer #0:" entry is the signing certificate itself, its
// subject written as "/CN=<name>/O=<organisation>...". Those names are checked here.
#include "platform/code_signature.h"

#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/files.h"

namespace platform {
namespace {

constexpr std::string_view tool = "osslsigncode";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The CN of a one-line subject "/CN=a/O=b": up to the next "/<attribute>=".
std::string common_name_of(std::string_view subject) {
  const auto start = subject.find("/CN=");
  if (start == std::string_view::npos) return {};
  std::string_view rest = subject.substr(start + 4);
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/', slash + 1)) {
    std::size_t i = slash + 1;
    while (i < rest.size() &&
           ((rest[i] >= 'A' && rest[i] <= 'Z') || (rest[i] >= 'a' && rest[i] <= 'z') ||
            (rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) {
      ++i;
    }
    if (i > slash + 1 && i < rest.size() && rest[i] == '=')
      return std::string(rest.substr(0, slash));
  }
  return std::string(rest);
}

// The signers' subjects of the report, one per signature.
std::vector<std::string> signer_subjects(std::string_view report) {
  std::vector<std::string> subjects;
  bool in_section = false;
  bool in_first_signer = false;
  while (!report.empty()) {
    const auto end = report.find('\n');
    const std::string_view raw = report.substr(0, end);
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    const std::string_view line = trim(raw);
    if (!raw.empty() && raw.front() != '\t' && raw.front() != ' ') {
      in_section = line == "Signer's certificate:";
      in_first_signer = false;
      continue;
    }
    if (!in_section) continue;
    if (line.substr(0, 8) == "Signer #") {
      in_first_signer = line == "Signer #0:";
    } else if (in_first_signer && line.substr(0, 8) == "Subject:") {
      subjects.emplace_back(trim(line.substr(8)));
      in_first_signer = false;
    }
  }
  return subjects;
}

}  // namespace

Result<void> verify_code_signature(const std::filesystem::path& file, const CodeSigner& signer) {
  std::vector<std::string> args = {"verify", "-in", path_to_utf8(file)};
  if (!signer.trusted_roots.empty()) {
    args.push_back("-CAfile");
    args.push_back(path_to_utf8(signer.trusted_roots));
  }
  auto ran = run_program(tool, args);
  if (!ran) return fail("the signature check cannot run " + std::string(tool) + ": " + ran.error());
  if (ran->exit_code != 0) return fail("no valid signature from a trusted certificate");
  const auto subjects = signer_subjects(ran->out);
  if (subjects.empty()) return fail("no signer named in the signature");
  for (const auto& subject : subjects) {
    if (common_name_of(subject) != signer.common_name)
      return fail("signed by '" + subject + "', not by '" + signer.common_name + "'");
  }
  return {};
}

}  // namespace platform
