// What the Linux side of the Windows network tests (tests/windows/api-service.sh,
// a CTest fixture) wrote to the folder QV_API_SERVICE_DIR names: URLs, ports,
// the device token, logs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::testutil {

// A file the fixture wrote, trailing white space removed; empty when the file
// or the folder is missing.
inline std::string FixtureFile(const std::string& name) {
  const char* dir = std::getenv("QV_API_SERVICE_DIR");
  if (dir == nullptr) return "";
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace qv::testutil
