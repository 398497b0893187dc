#include "copse/base/json.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace copse::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Builds the DOM while remembering why a parse failed, and refuses nesting
// deeper than kMaxDepth before the tree gets that deep: a deeply nested tree
// would be copied and destroyed recursively later and overflow the stack.
class Sax : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit Sax(Value& v) : json_sax_dom_parser(v, false) {}
  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    depth_--;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    depth_--;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    overflow_ = std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    error_ = Describe(pos, token, e.what());
    return json_sax_dom_parser::parse_error(pos, token, e);
  }
  const std::string& error() const { return error_; }
  // A number no double holds; the text may still read once it is clamped.
  bool overflow() const { return overflow_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
    return false;
  }

  // The library's message names where and why, but also quotes what it
  // last read, which may be a secret (a password in a configuration): keep
  // the offset and what was expected, never the input.
  static std::string Describe(std::size_t pos, const std::string& token, std::string_view what) {
    std::string why(what);
    if (auto close = why.find("] "); why.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      why.erase(0, close + 2);  // "[json.exception.parse_error.101] "
    }
    if (why.rfind("parse error", 0) == 0) {
      if (auto colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
    }
    const std::string quoted = "; last read: '" + token + "'";
    if (auto at = why.find(quoted); at != std::string::npos) why.erase(at, quoted.size());
    // Any other quoting of the input: cut the text there.
    for (std::string_view mark : {"; last read", " parsing '"}) {
      if (auto at = why.find(mark); at != std::string::npos) why.erase(at);
    }
    return fmt::format("parse error at offset {}: {}", pos > 0 ? pos - 1 : 0, why);
  }

  std::string error_;
  bool overflow_ = false;
  std::size_t depth_ = 0;
};

// The text with every number literal that a double cannot hold (1e400, or an
// integer of hundreds of digits) replaced by the largest double of its sign.
// The parser refuses such a number outright, even as the value of a key that
// no field reads and that would otherwise be ignored.
std::string ClampHugeNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      i++;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                               text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-')) {
      j++;
    }
    const std::string token(text.substr(i, j - i));
    const double d = std::strtod(token.c_str(), nullptr);
    out += std::isinf(d) ? (d < 0 ? "-1e308" : "1e308") : token;
    i = j;
  }
  return out;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text, End end) {
  std::string fixed;
  if (!IsValidUTF8(text)) {
    fixed = ValidUTF8(text);
    text = fixed;
  }
  Value v;
  Sax sax(v);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                   end == End::OnlyWhitespace);
  if ((!ok || v.is_discarded()) && sax.overflow()) {
    const std::string clamped = ClampHugeNumbers(text);
    v = Value();
    Sax again(v);
    if (Value::sax_parse(clamped.begin(), clamped.end(), &again, nlohmann::detail::input_format_t::json,
                         end == End::OnlyWhitespace) &&
        !v.is_discarded()) {
      return v;
    }
  }
  if (!ok || v.is_discarded()) {
    return Fail("json: " + (sax.error().empty() ? std::string("invalid input") : sax.error()),
                ErrorKind::Invalid);
  }
  return v;
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace detail {

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "value";
  }
}

Error TypeError(const Value& v, std::string_view key, std::string_view want) {
  // The type alone: the value may be a secret (a password given as a number).
  const std::string_view what = TypeName(v);
  if (key.empty()) {
    return Error(fmt::format("json: cannot read {} as {}", what, want), ErrorKind::Invalid);
  }
  return Error(fmt::format("json: cannot read {} into field \"{}\" of type {}", what, key, want),
               ErrorKind::Invalid);
}

}  // namespace detail
}  // namespace copse::json
