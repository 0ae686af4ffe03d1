// Text templates as administrators write them, over small data: the input is
// the template text, optionally followed by a NUL byte and the data as JSON.
// Parsing and running never crash, stay within the output limit and give the
// same result twice; the data's exact numbers write back as they were read.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/json/json.h"
#include "platform/text/template.h"

using namespace vantri;

namespace {

constexpr size_t kOutputLimit = 64 << 10;

const Json& DefaultData() {
  static const Json data = *json::ParseExact(
      R"({"a":{"b":[1,"x",null,true,12345678901234567890,0.10],"m":{"k":"v","z":2}},"s":"text","n":0,"l":[1,2,3],"e":{}})");
  return data;
}

tmpl::Options Options(tmpl::MissingKey missing) {
  tmpl::Options o;
  o.missing_key = missing;
  o.max_output = kOutputLimit;
  // A replaced built-in and an added function, as callers give them.
  o.funcs["eq"] = [](std::span<const Json> args) -> Result<Json> {
    if (args.size() < 2) return Fail(NewError("eq needs two arguments"));
    return Json(tmpl::DefaultText(args[0]) == tmpl::DefaultText(args[1]));
  };
  o.funcs["json"] = [](std::span<const Json> args) -> Result<Json> {
    if (args.size() != 1) return Fail(NewError("json takes one argument"));
    return Json(json::WriteSorted(args[0]));
  };
  return o;
}

size_t Count(std::string_view s, std::string_view word) {
  size_t n = 0;
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 4096) return 0;
  std::string_view input = fuzz::Text(data, size);
  std::string_view text = input;
  Json value = DefaultData();
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    text = input.substr(0, nul);
    const std::string_view body = input.substr(nul + 1);
    if (body.size() > 256) return 0;
    auto parsed = json::ParseExact(body);
    if (parsed) {
      // What the writer writes reads back as the same text.
      const std::string once = json::Write(*parsed);
      auto again = json::ParseExact(once);
      VT_FUZZ_CHECK(again.has_value());
      VT_FUZZ_CHECK(json::Write(*again) == once);
      (void)tmpl::DefaultText(*parsed);
      value = std::move(*parsed);
    }
  }
  // Nested ranges multiply their lengths: a few keep a run short.
  if (Count(text, "range") > 3) return 0;
  for (auto missing : {tmpl::MissingKey::kDefault, tmpl::MissingKey::kError}) {
    auto t = tmpl::Template::Parse("fuzz", text, Options(missing));
    if (!t) {
      VT_FUZZ_CHECK(ErrorText(t.error()).starts_with("template: fuzz:"));
      return 0;
    }
    auto first = t->Execute(value);
    auto second = t->Execute(value);
    VT_FUZZ_CHECK(first.has_value() == second.has_value());
    if (first) {
      VT_FUZZ_CHECK(first->size() <= kOutputLimit);
      VT_FUZZ_CHECK(*first == *second);
    } else {
      VT_FUZZ_CHECK(ErrorText(first.error()) == ErrorText(second.error()));
      VT_FUZZ_CHECK(ErrorText(first.error()).starts_with("template: fuzz"));
    }
  }
  return 0;
}
