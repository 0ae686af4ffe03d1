/*
 * Keeps tools and their on/off flags in two maps under one lock, and renders tools as function
 * definitions for a model. Lookups share the lock, while registration and flag changes take it
 * exclusively. EnabledNow also consults a database when one is attached, and uses a write counter
 * to decide whether the row it read may replace the flag in memory.
 */
#include "products/ostrel/tools/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/text/text.h"
#include "products/ostrel/tools/store.h"

namespace vantri::ostrel::tools {
namespace {

class inMemoryRegistry final : public ToolRegistry {
 public:
  bool Enabled(const std::string& name) const override {
    std::shared_lock lock(mu_);
    auto it = enabled_.find(name);
    // Uses find, because operator[] would insert a missing name, which a reader holding only the
    // shared lock must not do.
    return it != enabled_.end() && it->second;
  }

  Result<std::shared_ptr<const Tool>> Get(const std::string& name) const override {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return Fail(NewError("tool " + text::Quote(name) + " 不存在"));
    return it->second;
  }

  std::vector<FunctionDefinition> GetForLLM(const ctx::Context&) const override {
    std::vector<FunctionDefinition> out;
    std::shared_lock lock(mu_);
    for (const auto& [name, tool] : tools_) {
      auto it = enabled_.find(name);
      if (it != enabled_.end() && it->second) out.push_back(ToolToFunctionDefinition(*tool));
    }
    // Sorts by the name the tool gives at this call, whereas the map is ordered by the name it
    // gave at registration.
    std::ranges::sort(out, {}, [](const FunctionDefinition& d) -> const std::string& { return d.Function.Name; });
    return out;
  }

  std::vector<std::shared_ptr<const Tool>> List(const ctx::Context&) const override {
    std::vector<std::shared_ptr<const Tool>> out;
    std::shared_lock lock(mu_);
    out.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) out.push_back(tool);  // the map keeps names in byte order
    return out;
  }

  Status Register(std::shared_ptr<const Tool> tool) override {
    if (!tool) return Fail(NewError("tool 名称不能为空"));
    std::string name = tool->Name();
    if (name.empty()) return Fail(NewError("tool 名称不能为空"));
    std::unique_lock lock(mu_);
    if (tools_.contains(name)) return Fail(NewError("tool " + text::Quote(name) + " 已注册"));
    // Comes after the duplicate check, so a refused second registration cannot switch a disabled
    // tool back on, and before the next line, which moves name away.
    enabled_[name] = true;
    tools_.emplace(std::move(name), std::move(tool));
    return {};
  }

  void SetEnabled(const std::string& name, bool enabled) override {
    std::unique_lock lock(mu_);
    enabled_[name] = enabled;
    // Counts every call, even for another name or an unchanged value, so EnabledNow may skip a
    // copy it could have made.
    ++flag_writes_;
  }

  void UseStore(db::Database store) override {
    std::unique_lock lock(mu_);
    store_ = std::move(store);
  }

  Result<bool> EnabledNow(const ctx::Context& c, const std::string& name) override {
    db::Database store;
    uint64_t seen = 0;
    {
      // Store and counter are taken together under a short lock, then the row is read without it,
      // so a slow database does not hold up other users of the registry. The lock must also be
      // released before Enabled, which takes it again.
      std::shared_lock lock(mu_);
      store = store_;
      seen = flag_writes_;
    }
    if (!store) return Enabled(name);
    VT_TRY(auto row, FindDefinition(c, store, name));
    if (!row) return Enabled(name);
    // A switch made here during the read is newer than what was read: the
    // flag it set stays.
    std::unique_lock lock(mu_);
    // If seen was 4 and SetEnabled ran during the read, the counter is now 5 and the row is not
    // copied. The answer is still the row's value.
    if (flag_writes_ == seen) enabled_[name] = row->Enabled;
    return row->Enabled;
  }

 private:
  mutable std::shared_mutex mu_;
  db::Database store_;
  // Counts SetEnabled calls.
  uint64_t flag_writes_ = 0;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;
  // Every name in tools_ has an entry here, because Register writes both maps under one lock and
  // no entry is erased. The reverse does not hold.
  std::map<std::string, bool> enabled_;
};

}  // namespace

Json ToJson(const FunctionDefinition& d) {
  return Json{{"type", d.Type},
              {"function",
               {{"name", d.Function.Name}, {"description", d.Function.Description}, {"parameters", d.Function.Parameters}}}};
}

FunctionDefinition ToolToFunctionDefinition(const Tool& tool) {
  Json params{{"type", "object"}};
  if (const ParameterSchema* schema = tool.Parameters()) {
    // A schema without properties still yields an empty "properties" object, unlike a tool with no
    // schema, which gets no such key.
    Json props = Json::object();
    for (const auto& [name, p] : schema->Properties) {
      Json prop{{"type", p.Type}};
      if (!p.Description.empty()) prop["description"] = p.Description;
      props[name] = std::move(prop);
    }
    params["properties"] = std::move(props);
    if (!schema->Required.empty()) params["required"] = schema->Required;
  }
  return FunctionDefinition{.Function = {.Name = tool.Name(), .Description = tool.Description(),
                                         .Parameters = std::move(params)}};
}

std::shared_ptr<ToolRegistry> NewToolRegistry() { return std::make_shared<inMemoryRegistry>(); }

}  // namespace vantri::ostrel::tools
