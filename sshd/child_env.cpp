#include "sshd/child_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sshd {

namespace {

// The value of a variable is limited so a client cannot grow the child's
// environment without bound.
constexpr std::size_t kMaxEnvValue = 4096;

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

copse::Result<Account> CurrentAccount() {
  uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) {
    return copse::Fail("user " + std::to_string(uid) + ": " + (rc != 0 ? std::strerror(rc) : "not in the password database"));
  }
  Account a;
  a.name = pw.pw_name;
  a.home = (pw.pw_dir != nullptr && *pw.pw_dir != '\0') ? pw.pw_dir : "/";
  a.shell = (pw.pw_shell != nullptr && *pw.pw_shell != '\0') ? pw.pw_shell : "/bin/sh";
  a.root = uid == 0;
  return a;
}

bool AcceptedEnv(std::string_view name, std::string_view value) {
  if (name.empty() || value.size() > kMaxEnvValue || value.find('\0') != std::string_view::npos) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return name == "LANG" || name == "TERM" || name.substr(0, 3) == "LC_";
}

std::vector<std::string> ChildEnvironment(const Account& account, const std::map<std::string, std::string>& accepted) {
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + account.shell,
      account.root ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                   : "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  for (const auto& [name, value] : accepted) {
    if (AcceptedEnv(name, value)) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace sshd
