// Helpers shared by the connector's tests: running a command and collecting its streams.
#pragma once

#include <string>
#include <vector>

namespace kestrun::test {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with the given words (no shell), optional standard input text.
Outcome run_program(const std::vector<std::string>& words, const std::string& input = {});

std::string write_temp_file(const std::string& name, const std::string& contents);
std::string source_dir();

}  // namespace kestrun::test
