// Command-line flags in the conventional single-dash style: "-name value",
// "-name=value", one or two dashes, booleans on when named alone and set
// otherwise only with "=" ("-x=false"); parsing stops at the first argument
// that is not a flag, and after "--".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "copse/base/result.hpp"

namespace copse::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the flag's value, valid for the set's life.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);

  // The usage text says only whether the default is set, never what it is:
  // for defaults taken from secrets in the environment.
  void HideDefault(std::string_view name);

  // Parses args (the arguments after the program name). On "-h" or "-help"
  // (when not declared) returns an error for which IsHelp holds; any other
  // error is the parser's message ("flag provided but not defined: -x").
  Result<void> Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of PROGRAM:" and one entry per flag, in declaration order, with
  // its usage text and default.
  std::string Usage() const;

  static bool IsHelp(const Error& e);

 private:
  enum class Kind { String, Bool, Float, Int };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;  // the default as text, as the usage shows it
    bool hide_default = false;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<double> f;
    std::unique_ptr<int64_t> i;
  };
  Flag* find(std::string_view name);
  Flag& add(std::string name, std::string usage, Kind kind);
  Result<void> set(Flag& f, const std::string& value);

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace copse::flags
