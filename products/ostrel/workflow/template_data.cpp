/*
 * Builds the JSON data that node settings are rendered against and turns templates, references and
 * conditions into text or a truth value. A prompt goes from renderPrompt through buildTemplateData
 * and resolveRef to renderTemplateForRun, which wraps renderTemplate with the limits left to the
 * run. That budget lives in input.Scope and is shared by the renderings made with the same scope,
 * so one that passes a limit makes the later ones fail as well. The comparison functions offered
 * to templates follow JSON types, while evalCondition works on plain text and has looser rules of
 * its own.
 */
#include "products/ostrel/workflow/template_data.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/template.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "products/ostrel/workflow/engine.h"

namespace vantri::ostrel::workflow {
namespace {

// An object with a lasting address, so resolveRef can choose between a found value and null by
// reference, without a copy.
const Json kNull;

// Whether the JSON writer can write the value as JSON (no NaN or infinity).
bool Writable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : v) {
        if (!Writable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Keys are sorted in the JSON form, so equal maps give equal text. A list such as [1.5, NaN] takes
// the default text form instead of failing.
std::string JsonOrDefault(const Json& v) { return Writable(v) ? json::WriteSorted(v) : tmpl::DefaultText(v); }

// Equality of the same kind of value with equal contents; maps ignore the
// order of their keys.
bool DeepEqual(const Json& a, const Json& b) {
  const bool a_exact = json::IsExactNumber(a), b_exact = json::IsExactNumber(b);
  // Exact numbers match only each other and only by their text, so "1" and "1.0" differ here, and
  // exact 1 differs from integer 1.
  if (a_exact || b_exact) return a_exact && b_exact && json::ExactNumberText(a) == json::ExactNumberText(b);
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();  // signed or unsigned
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& s = a.is_number_unsigned() ? b : a;
      const Json& u = a.is_number_unsigned() ? a : b;
      // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615 and would
      // match that unsigned value.
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a == b;
  }
  // Integers are settled above, so what is left must agree in type: 1 and 1.0 inside a map are
  // different values.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!DeepEqual(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

Result<Json> FnJson(std::span<const Json> args) {
  if (args.size() != 1) return Fail(NewError("json 需要一个参数"));
  // A missing key reaches this function as null and prints as nothing, not as the word null.
  if (args[0].is_null()) return Json("");
  return Json(JsonOrDefault(args[0]));
}

Result<Json> FnEq(std::span<const Json> args) {
  VT_TRY(bool eq, templateEq(args));
  return Json(eq);
}

// The function object keeps the bare pointer, so op must outlive it; the callers below pass string
// literals.
tmpl::Func CompareFunc(const char* op) {
  return [op](std::span<const Json> args) -> Result<Json> {
    if (args.size() != 2) return Fail(NewError(std::string(op) + " 需要两个参数"));
    VT_TRY(bool r, templateCompare(op, args[0], args[1]));
    return Json(r);
  };
}

const tmpl::FuncMap& Funcs() {
  static const tmpl::FuncMap funcs = {
      {"json", FnJson},          {"eq", FnEq},
      {"lt", CompareFunc("lt")}, {"le", CompareFunc("le")},
      {"gt", CompareFunc("gt")}, {"ge", CompareFunc("ge")},
  };
  return funcs;
}

// Cuts any mix of quotes and spaces from both ends without pairing them, so 'abc" gives abc.
// Characters inside stay, and text made only of these gives an empty view.
std::string_view TrimQuotesAndSpaces(std::string_view s) {
  constexpr std::string_view kCut = "\"' ";
  size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> renderTemplateForRun(std::string_view text, const Json& data, const NodeInput& input,
                                         PrintHook on_print) {
  RunScope* budget = input.Scope;
  size_t limit = kMaxRunTemplateBytes, max_steps = kMaxRunTemplateSteps, steps = 0;
  if (budget) {
    // Once a limit is passed, later renderings in the run stop here with the stored message and no
    // work is done.
    if (budget->exceeded) return Fail(NewError(budget->message));
    // The min keeps these unsigned subtractions from wrapping to a huge limit when the amount used
    // is already above the maximum.
    limit -= std::min(budget->template_bytes, kMaxRunTemplateBytes);
    max_steps -= std::min(budget->template_steps, kMaxRunTemplateSteps);
  }
  auto out = renderTemplate(text, data, limit, max_steps, &steps, std::move(on_print));
  if (!budget) return out;
  // Steps are charged before the result is looked at, so a failed rendering uses up budget too.
  budget->template_steps += steps;
  if (!out) {
    // Only limit errors close the budget. A syntax error or a bad field access fails this
    // rendering and leaves later ones free to run.
    if (isOutputLimitError(out.error())) {
      budget->exceeded = true;
      if (out.error()->Error().find("execution passes the limit of") != std::string::npos) {
        budget->message = "超过上限: 模板执行超过 " + std::to_string(kMaxRunTemplateSteps) + " 步";
      } else {
        // The shift turns bytes into MiB: 16777216 >> 20 is 16.
        budget->message = "超过上限: 模板渲染文本超过 " + std::to_string(kMaxRunTemplateBytes >> 20) + " MiB";
      }
    }
    return out;
  }
  budget->template_bytes += out->size();
  return out;
}

bool isTemplateReservedKey(std::string_view id) { return id == "global" || id == "trigger" || id == "variables"; }

Json buildTemplateData(const NodeInput& input) {
  const Json& vars = input.variables();
  const Json& trig = input.triggerData();
  Json data = Json::object();
  data.get_ref<Json::object_t&>().reserve(input.NodeOutputs.size() + 2);
  data["global"] = vars.is_null() ? Json::object() : vars;
  data["trigger"] = trig.is_null() ? Json::object() : trig;
  for (const auto& [id, out] : input.NodeOutputs) {
    // A node named "trigger" would otherwise overwrite the trigger data stored just above. Null
    // outputs get no entry.
    if (!out || isTemplateReservedKey(id)) continue;
    data[id] = templateEntry(*out);
  }
  return data;
}

Json templateEntry(const NodeOutput& out) {
  Json entry = Json::object();
  entry.get_ref<Json::object_t&>().reserve(2);
  // Null data becomes an empty map, so a "$.id.output" reference gives {} and not empty text.
  entry["output"] = out.Data.is_null() ? Json::object() : out.Data;
  if (!out.Status.empty()) entry["status"] = out.Status;
  return entry;
}

// The options that affect parsing must stay in step with renderTemplate, or a text accepted here
// could be rejected when it is rendered.
Result<tmpl::Template> parseTemplate(std::string_view text) {
  tmpl::Options options;
  options.missing_key = tmpl::MissingKey::kZero;
  options.funcs = Funcs();
  return tmpl::Template::Parse("wf", text, std::move(options));
}

Result<std::string> renderTemplate(std::string_view text, const Json& data, size_t max_output, size_t max_steps,
                                   size_t* steps, PrintHook on_print) {
  tmpl::Options options;
  options.on_print = std::move(on_print);
  options.missing_key = tmpl::MissingKey::kZero;
  options.funcs = Funcs();
  options.max_output = max_output;
  options.max_steps = max_steps;
  return tmpl::Render("wf", text, data, std::move(options), steps);
}

// The template engine words its bounds (output, a text built by print or
// printf, and the steps of an execution) "... passes the limit of N ...".
bool isOutputLimitError(const Error& err) {
  // The match is on the engine's wording, so a change of that phrase there has to be made here
  // too. A null error gives false.
  return err && err->Error().find("passes the limit of") != std::string::npos;
}

Result<std::string> renderPrompt(std::string_view tmpl_text, const Json& mapping, const NodeInput& input) {
  Json data = buildTemplateData(input);
  if (mapping.is_object()) {
    // The count includes entries skipped below, and a mapping of exactly the maximum size passes.
    if (mapping.size() > kMaxAssignmentsPerNode) {
      return Fail(NewError("超过上限: input_mapping 条目数 " + std::to_string(mapping.size()) + " 超过 " +
                           std::to_string(kMaxAssignmentsPerNode)));
    }
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      std::string value = resolveRef(it->get_ref<const std::string&>(), data, input);
      // Each resolved entry joins the data at once, so entries resolved later can refer to it. A
      // key such as "global" replaces the built-in entry, for this prompt only.
      data[it.key()] = std::move(value);
    }
  }
  // Mapping templates share this budget. resolveRef hides their errors, but if one passed a limit,
  // this call fails on the exceeded mark.
  auto out = renderTemplateForRun(tmpl_text, data, input);
  if (!out) return Fail(Wrap("prompt 模板渲染失败: ", out.error()));
  return out;
}

std::string resolveRef(std::string_view expr, const Json& data, const NodeInput& input) {
  // Templates are tested first, so text with both "$." and "{{" is rendered and not looked up as a
  // path.
  if (expr.find("{{") != std::string_view::npos) {
    auto out = renderTemplateForRun(expr, data, input);
    return out ? std::move(*out) : std::string(expr);
  }
  if (expr.starts_with("$.")) {
    const Json* v = resolvePath(data, expr.substr(2));
    return stringify(v ? *v : kNull);
  }
  return std::string(expr);
}

// The result points into data and holds only while data is unchanged. For "trigger.m" the first
// pass takes "trigger" and sets start to 8; the second finds no dot, takes "m" and returns it. An
// empty segment looks up an empty key.
const Json* resolvePath(const Json& data, std::string_view path) {
  const Json* cur = &data;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string stringify(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_object() || value.is_array()) return JsonOrDefault(value);
  return tmpl::DefaultText(value);
}

bool evalCondition(std::string_view text) {
  std::string_view t = text::TrimUnicodeSpace(text);
  if (t.empty()) return false;
  if (text::UnicodeEqualFold(t, "true")) return true;
  if (text::UnicodeEqualFold(t, "false")) return false;
  // "==" is sought before "!=", so "x == y != z" compares "x" with "y != z".
  if (size_t p = t.find("=="); p != std::string_view::npos) {
    return evalEquals(text::TrimUnicodeSpace(t.substr(0, p)), text::TrimUnicodeSpace(t.substr(p + 2)));
  }
  if (size_t p = t.find("!="); p != std::string_view::npos) {
    return !evalEquals(text::TrimUnicodeSpace(t.substr(0, p)), text::TrimUnicodeSpace(t.substr(p + 2)));
  }
  // Other text is false, including "1" and "yes".
  return false;
}

bool evalEquals(std::string_view left, std::string_view right) {
  left = TrimQuotesAndSpaces(left);
  right = TrimQuotesAndSpaces(right);
  auto l = parseFloatStrict(left), r = parseFloatStrict(right);
  // Quotes are already gone, so '5' equals 5.0. NaN equals nothing, itself included.
  if (l && r) return *l == *r;
  // Reached when either side is no number. 1e400 on both sides is out of range, yet matches here
  // as text.
  return text::UnicodeEqualFold(left, right);
}

std::optional<double> parseFloatStrict(std::string_view s) {
  s = text::TrimUnicodeSpace(s);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    // The sign is taken off by hand because std::from_chars rejects a leading plus.
    body.remove_prefix(1);
  }
  // Infinity in any case, with a sign or none; not-a-number without one.
  if (text::EqualFold(body, "inf") || text::EqualFold(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // This looks at s, sign included, so "+nan" falls through and fails below for want of digits.
  if (text::EqualFold(s, "nan")) return std::nan("");
  // [digits][.digits] with at least one digit, then an optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The scan has to reach the end: "1_000" and "0x10" both stop at index 1 and are refused.
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports too large and too small alike and leaves v unset, so strtod tells them
  // apart: 1e400 gives infinity and is refused, 1e-400 gives 0. It needs the copy for its
  // terminating null.
  if (ec == std::errc::result_out_of_range) {
    // Too large is no number; too small reads as zero or a subnormal.
    std::string copy(body);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> toFloat64Strict(const Json& v) { return json::NumberAsDouble(v); }

bool eqNormalized(const Json& a, const Json& b) {
  auto fa = toFloat64Strict(a), fb = toFloat64Strict(b);
  if (fa && fb) return *fa == *fb;
  // A number never equals a non-number, so "5" and 5 differ.
  if (fa || fb) return false;
  // Numbers nested in maps and lists meet the stricter DeepEqual rules: 1 equals 1.0 at the top
  // level but not inside a map.
  return DeepEqual(a, b);
}

Result<bool> templateEq(std::span<const Json> args) {
  if (args.size() < 2) return Fail(NewError("eq 至少需要两个参数"));
  for (size_t i = 1; i < args.size(); ++i) {
    if (eqNormalized(args[0], args[i])) return true;
  }
  return false;
}

Result<bool> templateCompare(std::string_view op, const Json& a, const Json& b) {
  int cmp = 0;
  auto fa = toFloat64Strict(a), fb = toFloat64Strict(b);
  if (fa && fb) {
    // Not-a-number compares false every way.
    if (std::isnan(*fa) || std::isnan(*fb)) return false;
    cmp = *fa < *fb ? -1 : (*fa > *fb ? 1 : 0);
  } else if (a.is_string() && b.is_string()) {
    // Texts compare by their characters, not as numbers: "10" comes before "9".
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return Fail(NewError(std::string(op) + " 比较操作数类型不可比"));
  }
  if (op == "lt") return cmp < 0;
  if (op == "le") return cmp <= 0;
  if (op == "gt") return cmp > 0;
  // Whatever is not lt, le or gt is treated as ge, so callers must pass a valid op.
  return cmp >= 0;
}

}  // namespace vantri::ostrel::workflow
