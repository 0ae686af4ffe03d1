// JSON of the request and answer records, driven by one list of keys per
// record so that each key is named once:
//
//   const auto kFields = std::tuple{
//       detail::Key("id", &PermissionResponse::ID),
//       detail::KeyOmitEmpty("filter_condition", &PermissionResponse::FilterCondition)};
//   Json ToJson(const PermissionResponse& r) { return detail::WriteFields(r, kFields); }
//
// Writing: every key in list order; an absent optional is null; a key marked
// omit-empty is left out for empty text, 0, false, an empty list, map or
// object, or an absent optional. Times are RFC 3339; maps come out in
// ascending key order; nested records go through their ToJson.
//
// Reading: a missing or null key leaves the field at its default (an
// optional stays absent); any other value must have the field's JSON type,
// otherwise the result is an INVALID_REQUEST error naming the key. Nested
// records go through their FromJson.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::domain::detail {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

template <class R, class M>
constexpr Field<R, M> Key(std::string_view key, M R::*member) {
  return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> KeyOmitEmpty(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// INVALID_REQUEST "<path>: expected <want>, got <what v is>"; at the top
// (empty path) "expected <want>, got ...".
Error TypeError(std::string_view path, std::string_view want, const Json& got);
// The INVALID_REQUEST error of a nested record with `path.` put before its detail.
Error Nested(std::string_view path, const Error& err);
// INVALID_REQUEST "<key> is required".
Error Missing(std::string_view key);
// The message of a library exception met while reading, as INVALID_REQUEST.
Error ReadFailure(const char* what);

// Required request fields: empty text or the number 0 counts as missing.
inline Status Required(std::string_view key, const std::string& v) {
  if (v.empty()) return Fail(Missing(key));
  return {};
}
inline Status Required(std::string_view key, uint64_t v) {
  if (v == 0) return Fail(Missing(key));
  return {};
}

template <class T>
Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return text::FormatRFC3339(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(Encode(x));
    return a;
  } else if constexpr (IsTextMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, x] : v) o[k] = Encode(x);
    return o;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, Json>) {
    return Json(v);
  } else {
    return ToJson(v);  // a nested record
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || (v.is_structured() && v.empty());
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsTextMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return text::IsZero(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;  // records are always written
  }
}

template <class T>
Status Decode(const Json& v, T& out, const std::string& path) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return {};
  }
  if constexpr (IsOptional<T>::value) {
    typename T::value_type x{};
    VT_CHECK(Decode(v, x, path));
    out = std::move(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(path, "a string", v));
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Fail(TypeError(path, "a boolean", v));
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Fail(TypeError(path, "an integer", v));
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else {
      return Fail(TypeError(path, "an integer", v));
    }
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_number_unsigned()) {
      out = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v.get<int64_t>());
    } else {
      return Fail(TypeError(path, "a non-negative integer", v));
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Fail(TypeError(path, "an array", v));
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type x{};
      VT_CHECK(Decode(v[i], x, path + "[" + std::to_string(i) + "]"));
      items.push_back(std::move(x));
    }
    out = std::move(items);
  } else if constexpr (IsTextMap<T>::value) {
    if (!v.is_object()) return Fail(TypeError(path, "an object", v));
    T items;
    for (const auto& [k, x] : v.items()) {
      typename T::mapped_type m{};
      VT_CHECK(Decode(x, m, path + "." + k));
      items[k] = std::move(m);
    }
    out = std::move(items);
  } else {
    if (!v.is_object()) return Fail(TypeError(path, "an object", v));
    auto st = FromJson(v, out);  // a nested record
    if (!st) return Fail(Nested(path, st.error()));
  }
  return {};
}

template <class R, class... F>
Json WriteFields(const R& r, const std::tuple<F...>& fields) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& field) {
          const auto& v = r.*(field.member);
          if (field.omit_empty && IsEmpty(v)) return;
          out[std::string(field.key)] = Encode(v);
        };
        (put(f), ...);
      },
      fields);
  return out;
}

// Reads j (an object, or null for an empty record) into out; out is only
// changed when every field reads.
template <class R, class... F>
Status ReadFields(const Json& j, R& out, const std::tuple<F...>& fields) {
  if (j.is_null()) {
    out = R{};
    return {};
  }
  if (!j.is_object()) return Fail(TypeError("", "a JSON object", j));
  try {
    R rec{};
    Status st;
    std::apply(
        [&](const auto&... f) {
          auto get = [&](const auto& field) {
            if (!st) return;
            auto it = j.find(std::string(field.key));
            if (it == j.end()) return;
            st = Decode(*it, rec.*(field.member), std::string(field.key));
          };
          (get(f), ...);
        },
        fields);
    if (!st) return st;
    out = std::move(rec);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return Fail(ReadFailure(e.what()));
  }
}

}  // namespace vantri::domain::detail
