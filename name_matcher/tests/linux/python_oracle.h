// Runs a Debian Python module as a test oracle: the script reads one case per line on standard
// input and writes one answer per line. Test-only; one caller at a time.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace name_matcher::testing {

// Debian's own interpreter: the oracle modules are installed for it, not for other Pythons on PATH.
inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline std::vector<std::string> run_python_oracle(const std::string& script,
                                                  const std::vector<std::string>& cases) {
  const test_support::TempDir temp("name_matcher_oracle");
  const auto& dir = temp.path();
  const auto script_path = dir / "oracle.py";
  const auto in_path = dir / "cases.txt";
  const auto out_path = dir / "answers.txt";
  std::ofstream(script_path) << script;
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& c : cases) in << c << '\n';
  }
  const std::string command = std::string(kDebianPython) + " -W ignore " + script_path.string() +
                              " < " + in_path.string() + " > " + out_path.string();
  const int status = std::system(command.c_str());
  std::vector<std::string> answers;
  std::ifstream out(out_path, std::ios::binary);
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  EXPECT_EQ(status, 0) << "oracle failed (packages python3-unidecode, python3-jellyfish)";
  EXPECT_EQ(answers.size(), cases.size());
  return answers;
}

}  // namespace name_matcher::testing
