/*
 * Holds the computing steps of an entity resolution run, from reading an entity to naming a
 * cluster's node. candidateOf fixes the label that buildCandidateBlocks turns into a block key, so
 * that names likely to match land together. ruleScore and applyPropsBonus score a pair, and
 * buildAIPrompt and parseAIDecision frame the question to a model and check its answer. unionFind
 * joins pairs into clusters, whose sorted members pickRepresentative relies on. Blocks and
 * representatives are pointers to the caller's candidates, which must outlive them.
 */
#include "products/brennic/resolution/scoring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/resolution/similarity.h"

namespace vantri::brennic::resolution {

namespace {

// Equal names score below 1, so matching properties can still raise them: 0.95 plus one strong
// bonus of 0.12 is capped at 1.
constexpr double kRuleEqualNames = 0.95;
constexpr double kRuleEqualInitials = 0.85;
constexpr double kStrongBonus = 0.12;
constexpr double kGenericBonus = 0.04;
// Ordinary properties stop counting after two matches: three give 0.12, cut to 0.08.
constexpr double kGenericCap = 0.08;
constexpr double kBonusCap = 0.2;

// Shortest digits, with an exponent below 1e-4 and from 1e+06 up.
std::string shortestGeneral(double v) {
  char buf[64];
  // The scientific form is written first because its exponent decides the layout: 1000000 gives
  // "1e+06" with exponent 6 and is returned so, while 123456 has exponent 5 and is written again
  // as "123456".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so the start moves past it.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, which s still views, so s must not be read from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The property map of a candidate, or null.
const Json* props(const entityCandidate& c) {
  // The pointer refers into the candidate and is valid only as long as it. An empty object counts
  // as no properties.
  return c.Properties.is_object() && !c.Properties.empty() ? &c.Properties : nullptr;
}

}  // namespace

std::string labelText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (auto d = json::NumberAsDouble(v)) return shortestGeneral(*d);
  return json::WriteSorted(v);
}

entityCandidate candidateOf(const fusion::FusedEntity& e) {
  entityCandidate c{.ID = e.ID, .ExternalID = e.ExternalID, .Fingerprint = e.Fingerprint, .EntityType = e.EntityType};
  // A document that does not parse, or is not an object, leaves the default empty object, so the
  // lookup below simply finds nothing.
  if (auto doc = e.Properties.Parse(); doc && doc->is_object()) c.Properties = std::move(*doc);
  if (auto it = c.Properties.find("label"); it != c.Properties.end()) c.Label = labelText(*it);
  // Covers a missing, null or empty label alike. If the external ID is empty too, the label stays
  // empty and the candidate lands in bucket "?".
  if (c.Label.empty()) c.Label = e.ExternalID;
  c.Classifications = fusion::FusedEntityClassifications(e);
  return c;
}

std::string entityNameBucket(std::string_view label) {
  // Normalising first puts spellings of one name together: "Zhonghua" and "中华" both end in bucket
  // Z.
  const std::string norm = NormalizeNameWith(label, {});
  if (norm.empty()) return "?";
  uint32_t cp = 0;
  const size_t n = text::DecodeUtf8(norm, 0, cp);
  // Bytes that do not decode share one bucket under the replacement character.
  if (n == 0) return "\uFFFD";
  if (cp >= 'a' && cp <= 'z') return std::string(1, static_cast<char>(cp - 'a' + 'A'));
  if (cp >= 0x4E00 && cp <= 0x9FFF) {
    // A character without an initial in the table falls through and becomes its own bucket, as "三"
    // does for "三国".
    if (char initial = pinyinInitial(cp)) return std::string(1, initial);
  }
  return norm.substr(0, n);
}

// The blocks point into the given vector, so it must outlive them and must not be resized
// meanwhile. The type is part of the key, so "person|Z" holds persons only.
CandidateBlocks buildCandidateBlocks(const std::vector<entityCandidate>& candidates) {
  CandidateBlocks blocks;
  for (const auto& c : candidates) blocks[c.EntityType + "|" + entityNameBucket(c.Label)].push_back(&c);
  return blocks;
}

// Expects names that are already normalised; it compares them byte by byte and does no folding
// itself.
ruleHit ruleScore(std::string_view na, std::string_view nb) {
  if (na.empty() || nb.empty()) return {};
  if (na == nb) return {kRuleEqualNames, true};
  const std::string ia = PinyinInitials(na), ib = PinyinInitials(nb);
  // Single initials are too weak to count: "中" and "z" share one and give no hit, while "中华" and
  // "zh" share two and score 0.85.
  if (text::CodePointCount(ia) > 1 && text::CodePointCount(ib) > 1 && ia == ib) return {kRuleEqualInitials, true};
  return {};
}

std::string propertyText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(text::TrimUnicodeSpace(v.get<std::string>()));
  // Numbers do not go through labelText here, so a telephone stored as 13812345678 keeps its plain
  // digits and not an exponent form.
  return fusion::AnyToStr(v);
}

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') out.push_back(ch);
  return out;
}

double propertyBonus(const entityCandidate& a, const entityCandidate& b) {
  const Json* pa = props(a);
  const Json* pb = props(b);
  if (!pa || !pb) return 0;
  double strong = 0, generic = 0;
  for (const auto& [key, va] : pa->items()) {
    // Keys must match exactly: "Phone" and "phone" are not paired. Lower-casing below only chooses
    // which kind of bonus a paired key earns.
    auto vb = pb->find(key);
    if (vb == pb->end()) continue;
    const std::string ta = propertyText(va), tb = propertyText(*vb);
    if (ta.empty() || tb.empty()) continue;
    const std::string kind = text::UnicodeLower(text::TrimUnicodeSpace(key));
    if (kind == "email") {
      if (text::UnicodeEqualFold(ta, tb)) strong += kStrongBonus;
    } else if (kind == "label") {
      continue;
    } else if (kind == "phone") {
      const std::string da = digitsOnly(ta);
      // Two values without any digit, such as "n/a" twice, give no bonus even though their texts
      // are equal.
      if (!da.empty() && da == digitsOnly(tb)) strong += kStrongBonus;
    } else if (text::UnicodeEqualFold(ta, tb)) {
      generic += kGenericBonus;
    }
  }
  // The generic cap applies before the overall one: e-mail, telephone and two ordinary matches
  // give 0.24 + 0.08 = 0.32, cut to 0.2.
  return std::min(std::min(generic, kGenericCap) + strong, kBonusCap);
}

double applyPropsBonus(std::string& reason, double base, const entityCandidate& a, const entityCandidate& b) {
  // A full score has nothing to gain, so the reason does not get "+props" either.
  if (base >= 1) return base;
  const double bonus = propertyBonus(a, b);
  if (bonus <= 0) return base;
  reason += "+props";
  return std::min(1.0, base + bonus);
}

std::string buildAIPrompt(double fuzzy, const entityCandidate& a, const entityCandidate& b) {
  auto describe = [](const entityCandidate& c) {
    try {
      return json::WriteSorted(Json{{"external_id", c.ExternalID}, {"label", c.Label}, {"properties", c.Properties}});
    } catch (const std::exception&) {
      return json::WriteSorted(Json{{"label", c.Label}});
    }
  };
  // The three members requested at the end are those parseAIDecision reads. Doubled braces are
  // fmt's escape for literal ones.
  return fmt::format(
      "你是一个情报实体消解引擎，需要判断下面两个实体是否指向现实世界中的同一实体。\n\n"
      "实体A:\n<entity_a>\n{}\n</entity_a>\n\n"
      "实体B:\n<entity_b>\n{}\n</entity_b>\n\n"
      "规则层计算的组合相似度为 {:.4f}，处于需要人工智能判断的灰区，请综合各项属性给出判定。\n"
      "请严格只输出一个 JSON 对象，不要任何解释，格式为："
      "{{\"same\": true 或 false, \"score\": 0 到 1 之间的数字, \"reason\": \"简短依据\"}}",
      describe(a), describe(b), fuzzy);
}

Result<aiDecision> parseAIDecision(std::string_view answer) {
  const std::string_view trimmed = text::TrimUnicodeSpace(answer);
  // Prose or code fences around the object are tolerated. The span runs to the last brace, so two
  // objects reach the parser as one piece.
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    std::string shown(text::FirstCodePoints(answer, 120));
    // Sizes are in bytes, and any difference means that the 120-character cut removed something.
    if (shown.size() < answer.size()) shown += "...";
    return Fail(NewError("响应中未找到 JSON 对象: " + text::Quote(shown)));
  }
  auto fail = [](std::string why) { return Fail(NewError("JSON 解析失败: " + std::move(why))); };
  auto doc = json::Parse(trimmed.substr(open, close - open + 1));
  if (!doc) return fail(ErrorText(doc.error()));
  if (!doc->is_object()) return fail("not a JSON object");
  aiDecision d;
  for (const auto& [key, v] : doc->items()) {
    // A null member keeps its default, as a missing one does, and unknown members are ignored;
    // "{}" therefore reads as not the same with score 0.
    if (v.is_null()) continue;
    if (key == "same") {
      if (!v.is_boolean()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into same");
      d.same = v.get<bool>();
    } else if (key == "score") {
      if (!v.is_number()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into score");
      d.score = v.get<double>();
    } else if (key == "reason") {
      if (!v.is_string()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into reason");
      d.reason = v.get<std::string>();
    }
  }
  // The negated form also refuses NaN, for which both comparisons are false.
  if (!(d.score >= 0 && d.score <= 1)) return Fail(NewError(fmt::format("score 越界: {:.3f}", d.score)));
  return d;
}

uint64_t unionFind::find(uint64_t x) {
  // An unseen ID becomes its own root, so merely looking it up makes it a group of one in
  // components.
  if (parent_.try_emplace(x, x).second) return x;
  // The first loop finds the root and the second points each node passed straight at it: for 3 ->
  // 2 -> 1, both 3 and 2 end up under 1.
  uint64_t root = x;
  while (parent_[root] != root) root = parent_[root];
  while (x != root) x = std::exchange(parent_[x], root);
  return root;
}

void unionFind::unite(uint64_t a, uint64_t b) {
  const uint64_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  // Hanging the lower rank under the higher keeps the trees shallow; a rank grows only when two
  // equal ones meet. A root not ranked before starts at 0.
  const int rank_a = rank_[ra], rank_b = rank_[rb];
  if (rank_a < rank_b) {
    parent_[ra] = rb;
  } else {
    parent_[rb] = ra;
    if (rank_a == rank_b) ++rank_[ra];
  }
}

std::vector<std::vector<uint64_t>> unionFind::components() {
  std::map<uint64_t, std::vector<uint64_t>> by_root;
  std::vector<uint64_t> ids;
  ids.reserve(parent_.size());
  // The IDs are copied out first because find writes to parent_ while the next loop runs.
  for (const auto& [id, _] : parent_) ids.push_back(id);
  for (uint64_t id : ids) by_root[find(id)].push_back(id);
  std::vector<std::vector<uint64_t>> out;
  for (auto& [_, group] : by_root) {
    std::sort(group.begin(), group.end());
    out.push_back(std::move(group));
  }
  // Roots depend on the order of the unions, so the groups are sorted again to make the result
  // independent of it. Groups share no member, so the first one decides.
  std::sort(out.begin(), out.end());
  return out;
}

// Values such as 0, false and an empty array count as filled.
int64_t nonEmptyProps(const Json& properties) {
  if (!properties.is_object()) return 0;
  int64_t n = 0;
  // Every text form but that of an empty string is non-empty.
  for (const auto& [_, v] : properties.items())
    if (!v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty())) ++n;
  return n;
}

const entityCandidate* pickRepresentative(const std::vector<uint64_t>& members,
                                          const std::unordered_map<uint64_t, const entityCandidate*>& index) {
  const entityCandidate* best = nullptr;
  // Starting at -1 lets a member without any filled property still be chosen over none.
  int64_t best_count = -1;
  for (uint64_t id : members) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    const int64_t n = nonEmptyProps(it->second->Properties);
    // The strict comparison keeps the earlier member on a tie, which is the lowest ID only if
    // members are ascending, as components returns them.
    if (n > best_count) best = it->second, best_count = n;
  }
  return best;
}

std::string representativeNodeID(std::string_view entity_type, std::string_view external_id,
                                  std::string_view fingerprint, uint64_t id) {
  // The first non-empty key wins: without external ID and fingerprint, person 17 becomes
  // "resolved:person:e17".
  std::string key = !external_id.empty() ? std::string(external_id)
                    : !fingerprint.empty() ? std::string(fingerprint)
                                           : "e" + std::to_string(id);
  return "resolved:" + std::string(entity_type) + ":" + key;
}

}  // namespace vantri::brennic::resolution
