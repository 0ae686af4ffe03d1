#include "platform/text/template.h"

namespace vantri::tmpl {

class Tree {
 public:
  std::string name;
};

Result<Template> Template::Parse(std::string_view name, std::string_view, Options) {
  auto t = std::make_shared<Tree>();
  t->name = std::string(name);
  return Template(t);
}

Result<std::string> Template::Execute(const Json&) const { return Fail(NewError("template: not built yet")); }

const std::string& Template::Name() const { return tree_->name; }

Result<std::string> Render(std::string_view name, std::string_view text, const Json& data, Options options) {
  VT_TRY(auto t, Template::Parse(name, text, std::move(options)));
  return t.Execute(data);
}

std::string DefaultText(const Json&) { return {}; }
bool IsTrue(const Json&) { return false; }

}  // namespace vantri::tmpl
