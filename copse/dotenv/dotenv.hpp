// The settings file: KEY=value lines copied into the process environment
// without overriding variables that are already set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "copse/base/result.hpp"

namespace copse::dotenv {

// The settings file named in raw arguments ("-env FILE", "--env=FILE", "env FILE"...),
// found before flag parsing; the first match wins, else def.
std::string ArgPath(std::span<const std::string> args, std::string_view def);

// Loads the first of paths that exists and returns its path; a missing file
// is skipped, any other failure to open or read is returned. Entries read
// before a failure stay set.
Result<std::string> Load(std::span<const std::string> paths);

struct Entry {
  std::string key;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// One line of the file; nullopt for lines that carry no entry.
std::optional<Entry> parseLine(std::string_view line);

}  // namespace copse::dotenv
