// Drives a Node script that answers one line per request line: the requests go to its standard
// input through a file, its answers come back from its standard output, in order. For interop
// tests (korvane_interop_test gives them KORVANE_NODE and this folder on the include path).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvane::testing {

inline std::vector<std::string> run_node_lines(const std::string& script, const std::vector<std::string>& requests) {
  const std::string base = ::testing::TempDir() + "node-lines-" + std::to_string(::getpid());
  const std::string in = base + "-in", out = base + "-out";
  {
    std::ofstream f(in);
    for (const auto& r : requests) f << r << "\n";
  }
  const std::string cmd = std::string(KORVANE_NODE) + " " + script + " < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return lines;
}

}  // namespace korvane::testing
