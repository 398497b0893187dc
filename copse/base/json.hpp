// JSON records described once, read leniently and written in table order.
//
// A record type lists its fields in a static JsonFields() (key, member, and
// whether the field is left out when empty); reading and writing both come
// from that table:
//
//   struct EdgeRef {
//     std::string ID, PublicKey;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("id", &EdgeRef::ID), json::F("publicKey", &EdgeRef::PublicKey)};
//     }
//   };
//
// Reading: keys match fields regardless of letter case (an exact match is
// preferred), unknown keys are ignored, a missing key or null leaves the
// field as it is, and a value of the wrong JSON type fails the whole record.
// Integer fields take only integral numbers within their range. Lists and maps
// wrapped in std::optional stay nullopt for null or a missing key.
//
// Writing: keys in table order; fields marked OmitEmpty are left out when
// they hold "", 0, false or an empty list or map; an unmarked optional list or
// map without a value is written as null. Map keys come out sorted. Text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "copse/base/result.hpp"

namespace copse::json {

using Value = nlohmann::ordered_json;

inline constexpr bool OmitEmpty = true;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// How much of the input one value may leave behind.
enum class End {
  FirstValue,      // only the first JSON value counts; anything after it is ignored
  OnlyWhitespace,  // nothing but white space may follow the value
};

// Objects and arrays nested deeper than this fail the parse.
inline constexpr std::size_t kMaxDepth = 512;

// Parses text into a JSON value. Invalid UTF-8 inside the text is taken as
// U+FFFD rather than failing the parse; nesting beyond kMaxDepth fails it.
Result<Value> Parse(std::string_view text, End end);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

// Compact JSON text of a value; never throws on bad UTF-8.
std::string Dump(const Value& v);

bool EqualFold(std::string_view a, std::string_view b);

namespace detail {

std::string_view TypeName(const Value& v);
Error TypeError(const Value& v, std::string_view key, std::string_view want);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Result<void> Read(const Value& v, T& out, std::string_view key);

template <Record R>
Result<void> ReadRecord(const Value& v, R& out, std::string_view key) {
  if (!v.is_object()) return tl::unexpected(TypeError(v, key, "object"));
  constexpr auto fields = R::JsonFields();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Value& val = it.value();
    // Exact key first, then the first field whose key matches regardless of case.
    int exact = -1;
    int folded = -1;
    int idx = 0;
    std::apply([&](const auto&... f) { ((f.key == k ? (exact < 0 ? exact = idx : 0) : 0, idx++), ...); },
               fields);
    if (exact < 0) {
      idx = 0;
      std::apply(
          [&](const auto&... f) { ((folded < 0 && EqualFold(f.key, k) ? folded = idx : 0, idx++), ...); },
          fields);
    }
    const int pick = exact >= 0 ? exact : folded;
    if (pick < 0 || val.is_null()) continue;
    Result<void> r;
    idx = 0;
    std::apply([&](const auto&... f) {
      ((idx++ == pick ? (void)(r = Read(val, out.*(f.member), f.key)) : (void)0), ...);
    }, fields);
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> Read(const Value& v, T& out, std::string_view key) {
  if constexpr (Record<T>) {
    return ReadRecord(v, out, key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return tl::unexpected(TypeError(v, key, "string"));
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return tl::unexpected(TypeError(v, key, "bool"));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(L::max())) return tl::unexpected(TypeError(v, key, "integer"));
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max())) {
          return tl::unexpected(TypeError(v, key, "integer"));
        }
      } else if (n < static_cast<int64_t>(L::min()) || n > static_cast<int64_t>(L::max())) {
        return tl::unexpected(TypeError(v, key, "integer"));
      }
      out = static_cast<T>(n);
    } else {
      return tl::unexpected(TypeError(v, key, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return tl::unexpected(TypeError(v, key, "number"));
    out = v.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto r = Read(v, inner, key); !r) return r;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return tl::unexpected(TypeError(v, key, "array"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      auto& slot = out.emplace_back();
      if (e.is_null()) continue;
      if (auto r = Read(e, slot, key); !r) return r;
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return tl::unexpected(TypeError(v, key, "object"));
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto& slot = out[it.key()];
      slot = {};
      if (it.value().is_null()) continue;
      if (auto r = Read(it.value(), slot, key); !r) return r;
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
  return {};
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Value Write(const T& v) {
  if constexpr (Record<T>) {
    Value obj = Value::object();
    std::apply([&](const auto&... f) {
      (((f.omit_empty && IsEmpty(v.*(f.member))) ? (void)0
                                                  : (void)(obj[std::string(f.key)] = Write(v.*(f.member)))),
       ...);
    }, T::JsonFields());
    return obj;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Write(*v) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v) arr.push_back(Write(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : v) obj[k] = Write(e);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

}  // namespace detail

// Reads one record from a parsed value.
template <Record R>
Result<R> FromValue(const Value& v) {
  R out{};
  if (auto r = detail::ReadRecord(v, out, ""); !r) return tl::unexpected(r.error());
  return out;
}

// Reads one record from JSON text. The text must hold an object.
template <Record R>
Result<R> Decode(std::string_view text, End end = End::FirstValue) {
  auto v = Parse(text, end);
  if (!v) return tl::unexpected(v.error());
  return FromValue<R>(*v);
}

template <Record R>
Value ToValue(const R& r) {
  return detail::Write(r);
}

// Compact JSON text of a record, without a trailing line feed.
template <Record R>
std::string Encode(const R& r) {
  return Dump(detail::Write(r));
}

}  // namespace copse::json
