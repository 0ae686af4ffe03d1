/*
 * Parses and renders template texts through the platform's template engine, with the same parse
 * options for checking and for rendering.
 */
#include "platform/text/template.h"
#include "products/ostrel/prompt/prompt.h"

namespace vantri::ostrel::prompt {

namespace {

Result<tmpl::Template> parse(std::string_view body) {
  tmpl::Options options;
  options.missing_key = tmpl::MissingKey::kDefault;
  return tmpl::Template::Parse("prompt", body, std::move(options));
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view body, const Variables& variables) {
  Json data = Json::object();
  // The blanks go in first so that given variables overwrite them: with just Question given, the
  // other six stay empty.
  for (const auto& name : standardPlaceholders()) data[name] = "";
  for (const auto& [k, v] : variables) data[k] = v;
  VT_TRY(auto t, parse(body));
  return t.Execute(data);
}

Status validateTemplate(std::string_view body) {
  // Checks syntax only; errors that arise during execution first appear in RenderTemplate.
  VT_TRY(auto t, parse(body));
  (void)t;
  return {};
}

}  // namespace vantri::ostrel::prompt
