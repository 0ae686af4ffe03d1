#include "platform/vector/vector.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/ierr/ierr.h"

namespace vantri::vector {

float CosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return std::numeric_limits<float>::quiet_NaN();
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

namespace {

// Shortest digits with an exponent when it is below -4 or from 6 up.
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

}  // namespace

std::string PayloadValueText(const Json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number()) return NumberText(value->get<double>());
  return json::Write(*value);
}

bool PayloadMatch(const Json* payload, const Filter& filter) {
  for (const auto& [key, want] : filter) {
    if (want.empty()) continue;
    const Json* got = nullptr;
    if (payload != nullptr && payload->is_object()) {
      auto it = payload->find(key);
      if (it != payload->end()) got = &*it;
    }
    if (PayloadValueText(got) != want) return false;
  }
  return true;
}

bool BelongsToDoc(const Json* payload, std::string_view doc_ref) {
  if (payload == nullptr || !payload->is_object()) return false;
  auto it = payload->find("uri");
  if (it == payload->end() || !it->is_string()) return false;
  const auto& uri = it->get_ref<const std::string&>();
  if (!uri.starts_with(doc_ref)) return false;
  if (uri.size() == doc_ref.size()) return true;
  const char next = uri[doc_ref.size()];
  return next == '#' || next == '/' || next == ':' || next == '?';
}

Status CheckFinite(std::span<const float> vector, std::string_view what) {
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return Fail(ierr::NewInvalidRequestError(
          fmt::format("{} must hold finite numbers (component {} is {})", what, i, NumberText(vector[i]))));
    }
  }
  return {};
}

namespace {

// The double that the shortest text of f reads as.
double ShortestDouble(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace

std::string FloatText(float f) { return json::FormatNumber(ShortestDouble(f)); }

Json VectorJson(std::span<const float> vector) {
  Json arr = Json::array();
  for (float f : vector) arr.push_back(ShortestDouble(f));
  return arr;
}

Json PayloadJson(const PayloadRef& payload) { return payload ? *payload : Json(nullptr); }

}  // namespace vantri::vector
