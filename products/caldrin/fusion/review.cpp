/*
 * Asks a language model whether candidate pairs mean the same entity and returns its verdicts by
 * pair. llmBatchReview writes the pairs as lines, sends them in the prompt and parses the answer,
 * with one more call if the answer cannot be read. The idx of a line is the pair's position in the
 * input vector and the only link from a verdict back to its pair, so writing and matching back
 * must use the same vector.
 */
#include "products/caldrin/fusion/review.h"

#include <fmt/format.h>

namespace vantri::caldrin::fusion {

namespace {

// Values that JSON has no form for (bytes) go in as their text.
Json lineValue(const Json& v) {
  // Exact numbers are left out of the conversion, since as text they would appear in quotes.
  if (v.is_binary() && !json::IsExactNumber(v)) return toString(v);
  return v;
}

Json propsObject(const member& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m.props) out[k] = lineValue(v);
  return out;
}

// Strict on types but not on presence: missing or null members keep the defaults and unknown ones
// are skipped, so {"idx":1} reads as not the same, with score 0.
Result<llmVerdict> verdictOf(const Json& v) {
  auto bad = [](const char* field, const char* want) {
    return Fail(NewError(fmt::format("json: cannot unmarshal into field {} of type {}", field, want)));
  };
  if (!v.is_object()) return bad("", "fusion.llmVerdict");
  llmVerdict out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) continue;
    if (it.key() == "idx") {
      auto n = json::NumberAsInt64(*it);
      if (!n) return bad("idx", "int");
      out.idx = *n;
    } else if (it.key() == "same") {
      if (!it->is_boolean()) return bad("same", "bool");
      out.same = it->get<bool>();
    } else if (it.key() == "score") {
      auto n = json::NumberAsDouble(*it);
      if (!n) return bad("score", "float64");
      out.score = *n;
    } else if (it.key() == "reason") {
      if (!it->is_string()) return bad("reason", "string");
      out.reason = it->get<std::string>();
    }
  }
  return out;
}

}  // namespace

std::string reviewPairLines(const std::vector<pairScore>& pairs, const std::vector<member>& members) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    Json line = Json::object();
    line["idx"] = i;
    // The pair's indices are positions in members, so this must be the vector the pairs were
    // scored from.
    line["a"] = propsObject(members[static_cast<size_t>(p.a)]);
    line["b"] = propsObject(members[static_cast<size_t>(p.b)]);
    // Written as an exact number to keep four decimals: 0.9 becomes 0.9000.
    line["score"] = json::ExactNumber(fmt::format("{:.4f}", p.score));
    if (i) out += "\n";
    out += json::Write(line);
  }
  return out;
}

// The element shape asked for here is the one verdictOf reads; change the two together.
std::string reviewPrompt(const std::string& lines) {
  return "你是实体消解引擎。以下列表每项为两个疑似同一实体的对象行（含各自全部属性与规则分）。请判断每一项是否指向现实"
         "世界同一实体。\n"
         "列表：\n<pairs>\n" +
         lines +
         "\n</pairs>\n"
         "请严格只输出一个 JSON 数组（不要输出解释），每个元素为 "
         "{\"idx\": 对应序号, \"same\": true或false, \"score\": 0到1之间的数, \"reason\": \"简短依据\"}。";
}

// Repeats the pairs, because the prompt text is all that is handed over about them.
std::string reviewRetryPrompt(const std::string& lines) {
  return "只输出 JSON 数组，元素形如 {\"idx\":0,\"same\":true,\"score\":0.9,\"reason\":\"...\"}。\n<pairs>\n" + lines +
         "\n</pairs>";
}

Result<std::vector<llmVerdict>> parseLLMVerdicts(std::string_view answer) {
  // Cutting from the first to the last bracket drops chat text and code fences around the list. In
  // "] before [" the closing bracket comes first, which counts as no list.
  const size_t open = answer.find('[');
  const size_t close = answer.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Fail(NewError("LLM 响应中未找到 JSON 数组"));
  auto doc = json::ParseExact(answer.substr(open, close - open + 1), true);
  Error cause;
  std::vector<llmVerdict> out;
  if (!doc) {
    cause = doc.error();
  } else if (!doc->is_array()) {
    cause = NewError("json: cannot unmarshal into []fusion.llmVerdict");
  } else {
    for (const auto& e : *doc) {
      auto v = verdictOf(e);
      if (!v) {
        // One bad element discards the whole answer; verdicts read before it are not returned.
        cause = v.error();
        break;
      }
      out.push_back(*v);
    }
  }
  if (cause) {
    return Fail(Wrap("LLM 判定 JSON 解析失败: ", cause));
  }
  // An empty list is an error too, so it leads to the retry.
  if (out.empty()) return Fail(NewError("LLM 判定数组为空"));
  return out;
}

Result<std::map<std::string, llmVerdict>> llmBatchReview(const ctx::Context& c, llm::LLMService& llm,
                                                         const std::vector<pairScore>& pairs,
                                                         const std::vector<member>& members) {
  const std::string lines = reviewPairLines(pairs, members);
  VT_TRY(auto answer, llm.GenerateText(c, reviewPrompt(lines), std::string(kReviewTask)));
  auto verdicts = parseLLMVerdicts(answer);
  // Only an unreadable answer is retried. A failed call has already returned above, and a second
  // unreadable answer returns its own error.
  if (!verdicts) {
    VT_TRY(auto retry, llm.GenerateText(c, reviewRetryPrompt(lines), std::string(kReviewRetryTask)));
    VT_TRY(verdicts, parseLLMVerdicts(retry));
  }
  std::map<std::string, llmVerdict> out;
  const auto n = static_cast<int64_t>(pairs.size());
  // The first verdict that names a pair wins and later ones are ignored. A pair without a verdict
  // has no entry in the result, so callers must look it up rather than assume it.
  for (const auto& p : pairs) {
    for (const auto& v : *verdicts) {
      if (v.idx < 0 || v.idx >= n) continue;
      const auto& target = pairs[static_cast<size_t>(v.idx)];
      if (target.a != p.a || target.b != p.b) continue;
      out.emplace(pairKey(p.a, p.b), v);
      break;
    }
  }
  return out;
}

}  // namespace vantri::caldrin::fusion
