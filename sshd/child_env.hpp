// The environment of a program started for an SSH session.
//
// The child never inherits the agent's own environment (it holds the site
// token and the agent's settings): it gets the account's HOME, USER, LOGNAME,
// SHELL, a standard PATH, and only the variables a client may set (LANG,
// LC_*, TERM).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "copse/base/result.hpp"

namespace sshd {

// The account the agent runs as: sessions run as this user.
struct Account {
  std::string name, home, shell;
  bool root = false;
};

// From the password database for the effective user id; a missing shell is
// /bin/sh, a missing home "/".
copse::Result<Account> CurrentAccount();

// True for the variables a client may set: LANG, LC_* and TERM.
bool AcceptedEnv(std::string_view name, std::string_view value);

// "NAME=value" entries: the account's variables, then the accepted ones.
std::vector<std::string> ChildEnvironment(const Account& account, const std::map<std::string, std::string>& accepted);

}  // namespace sshd
