/*
 * Provides the stateless helpers that vector backends build on: similarity, payload matching,
 * input checks, reply decoding and number text. DecodeHits turns a search reply into SearchHits,
 * which then pass through ToHits if no local filtering is needed, or through FilterLocally if it
 * is. PayloadMatch compares values as text, so PayloadValueText settles how a filter must spell a
 * number or a boolean.
 */
#include "platform/vector/vector.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/ierr/ierr.h"

namespace vantri::vector {

// Empty or unequal inputs give NaN, which stays distinct from the 0 returned when a vector has no
// length. For {1, 0} and {0.5, 0.5} the result is 0.5 / (1 * 0.7071), about 0.71.
float CosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return std::numeric_limits<float>::quiet_NaN();
  // Four independent lanes so the loop pipelines; the sums stay in double.
  double dot[4] = {}, na[4] = {}, nb[4] = {};
  const size_t n = a.size(), body = n - n % 4;
  for (size_t i = 0; i < body; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double x = a[i + l], y = b[i + l];
      dot[l] += x * y;
      na[l] += x * x;
      nb[l] += y * y;
    }
  }
  // The last n % 4 components go to lane 0: with 10 components the loop above covers 0 to 7 and
  // this one 8 and 9.
  for (size_t i = body; i < n; ++i) {
    const double x = a[i], y = b[i];
    dot[0] += x * y;
    na[0] += x * x;
    nb[0] += y * y;
  }
  const double sdot = (dot[0] + dot[1]) + (dot[2] + dot[3]);
  const double sna = (na[0] + na[1]) + (na[2] + na[3]);
  const double snb = (nb[0] + nb[1]) + (nb[2] + nb[3]);
  if (sna == 0 || snb == 0) return 0;
  return static_cast<float>(sdot / (std::sqrt(sna) * std::sqrt(snb)));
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
  // 123456 has exponent 5 and stays as it is, 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return sci;
  // Only exponents from -4 to 5 get here, so the fixed form is short and fits the buffer.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

}  // namespace

std::string PayloadValueText(const Json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Going through double makes the integer 3 and the float 3.0 both read as "3".
  if (value->is_number()) return NumberText(value->get<double>());
  return json::Write(*value);
}

// Conditions with a value must hold together; empty ones are skipped. A missing key, a null or a
// payload that is not an object reads as "<nil>" and so differs from ordinary filter values.
bool PayloadMatch(const Json* payload, const Filter& filter) {
  for (const auto& [key, want] : filter) {
    if (want.empty()) continue;
    const Json* got = nullptr;
    if (payload != nullptr && payload->is_object()) {
      auto it = payload->find(key);
      if (it != payload->end()) got = &*it;
    }
    if (got != nullptr && got->is_string()) {
      if (got->get_ref<const std::string&>() != want) return false;
    } else if (PayloadValueText(got) != want) {
      return false;
    }
  }
  return true;
}

// A matching prefix must also end at a separator: doc/12 owns doc/12 and doc/12?c=1 but not
// doc/120.
bool BelongsToDoc(const Json* payload, std::string_view doc_ref) {
  if (payload == nullptr || !payload->is_object()) return false;
  auto it = payload->find("uri");
  if (it == payload->end() || !it->is_string()) return false;
  const auto& uri = it->get_ref<const std::string&>();
  if (!uri.starts_with(doc_ref)) return false;
  if (uri.size() == doc_ref.size()) return true;
  // In range, because the equal-length case has returned and the uri is longer than doc_ref.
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

// Stops at the first bad item and names its position, counted from 0.
Status ValidateItems(const std::vector<Item>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].ID.empty()) return Fail(NewError(fmt::format("item {}: id must not be empty", i)));
    if (items[i].Vector.empty()) return Fail(NewError(fmt::format("item {}: vector must not be empty", i)));
    VT_CHECK(CheckFinite(items[i].Vector, fmt::format("item {}: vector", i)));
  }
  return {};
}

// Missing or null fields leave the SearchHit defaults in place, while one field of the wrong type
// fails the whole list. score_key names the field that holds the score, "distance" for Milvus.
Result<std::vector<SearchHit>> DecodeHits(const Json& hits, std::string_view score_key) {
  if (!hits.is_array()) return Fail(NewError("hits are not an array"));
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    if (!h.is_object()) return Fail(NewError("hit is not an object"));
    SearchHit hit;
    if (auto it = h.find("id"); it != h.end() && !it->is_null()) {
      if (!it->is_string()) return Fail(NewError("\"id\" is not a text"));
      hit.ID = it->get<std::string>();
    }
    if (auto it = h.find(score_key); it != h.end() && !it->is_null()) {
      if (!it->is_number()) return Fail(NewError(fmt::format("\"{}\" is not a number", score_key)));
      hit.Score = static_cast<float>(it->get<double>());
    }
    if (auto it = h.find("payload"); it != h.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(NewError("\"payload\" is not an object"));
      hit.Payload = std::make_shared<const Json>(*it);
    }
    out.push_back(std::move(hit));
  }
  return out;
}

std::vector<Hit> ToHits(std::vector<SearchHit>&& hits, bool degraded) {
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(Hit{std::move(h.ID), h.Score, std::move(h.Payload), degraded});
  return out;
}

// Keeps the incoming order and stops at top_k matches, so hits must arrive best first for the best
// ones to be kept.
std::vector<Hit> FilterLocally(std::vector<SearchHit>&& hits, const Filter& filter, int top_k) {
  std::vector<Hit> out;
  for (auto& h : hits) {
    if (static_cast<int>(out.size()) >= top_k) break;
    if (!PayloadMatch(h.Payload.get(), filter)) continue;
    out.push_back(Hit{std::move(h.ID), h.Score, std::move(h.Payload), true});
  }
  return out;
}

namespace {

// The double that the shortest text of f reads as.
double ShortestDouble(float f) {
  // Widening 0.1f directly would give 0.10000000149011612; going through its shortest text gives
  // 0.1, which keeps the JSON short.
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
