// A folder of the test's own under the system's temporary folder: a fresh
// name (mkdtemp, mode 0700, so no other user can plant files in it or race
// it), removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace copse::testing {

class TempDir {
 public:
  // prefix names the folder for whoever finds one left behind.
  explicit TempDir(const std::string& prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + name + ": " + std::strerror(errno));
    }
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fixture whose test has a TempDir at dir_, named for the test; it is made
// before SetUp and removed after TearDown, so a fixture's own TearDown may
// still stop the programs that use it.
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() : tmp_(TestName()), dir_(tmp_.Path()) {}

 private:
  static std::string TestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }

  TempDir tmp_;  // before dir_, which is taken from it

 protected:
  const std::filesystem::path dir_;
};

}  // namespace copse::testing
