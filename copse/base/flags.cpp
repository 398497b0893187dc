#include "copse/base/flags.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace copse::flags {
namespace {

constexpr std::string_view kHelpMessage = "flag: help requested";

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

bool parseFloat(const std::string& v, double& out) {
  // strtod skips leading white space; a value with any is malformed here.
  if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;
  out = d;
  return true;
}

bool parseInt(const std::string& v, int64_t& out) {
  if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (end != v.c_str() + v.size() || errno == ERANGE) return false;
  out = n;
  return true;
}

}  // namespace

FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = kind;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::String);
  if (!def.empty()) f.def_text = fmt::format("\"{}\"", def);
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Bool);
  if (def) f.def_text = "true";
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

double* FlagSet::Float64(std::string name, double def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Float);
  if (def != 0) f.def_text = fmt::format("{}", def);
  f.f = std::make_unique<double>(def);
  return f.f.get();
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Int);
  if (def != 0) f.def_text = fmt::format("{}", def);
  f.i = std::make_unique<int64_t>(def);
  return f.i.get();
}

void FlagSet::HideDefault(std::string_view name) {
  if (Flag* f = find(name)) f->hide_default = true;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Result<void> FlagSet::set(Flag& f, const std::string& value) {
  bool ok = true;
  switch (f.kind) {
    case Kind::String: *f.s = value; break;
    case Kind::Bool: {
      bool b = false;
      if (!parseBool(value, b)) {
        return Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, f.name),
                    ErrorKind::Invalid);
      }
      *f.b = b;
      break;
    }
    case Kind::Float: {
      double d = 0;
      ok = parseFloat(value, d);
      if (ok) *f.f = d;
      break;
    }
    case Kind::Int: {
      int64_t n = 0;
      ok = parseInt(value, n);
      if (ok) *f.i = n;
      break;
    }
  }
  if (!ok) {
    return Fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, f.name),
                ErrorKind::Invalid);
  }
  return {};
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is not a flag either
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", arg), ErrorKind::Invalid);
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Fail(std::string(kHelpMessage));
      return Fail(fmt::format("flag provided but not defined: -{}", name), ErrorKind::Invalid);
    }
    if (f->kind == Kind::Bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        return Fail(fmt::format("flag needs an argument: -{}", name), ErrorKind::Invalid);
      }
      value = args[++i];
    }
    if (auto r = set(*f, value); !r) return r;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& f : flags_) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::String: out += " string"; break;
      case Kind::Float: out += " float"; break;
      case Kind::Int: out += " int"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + f->usage;
    if (!f->def_text.empty()) {
      if (f->hide_default) {
        out += " (default: set from environment)";
      } else {
        out += " (default " + f->def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

bool FlagSet::IsHelp(const Error& e) { return e.message() == kHelpMessage; }

}  // namespace copse::flags
