/*
 * Decides from stored attribute policies whether a request is allowed, and records the decisions
 * as traces. Evaluate asks the role gate first; EvaluatePolicies then matches the request against
 * a cached list of enabled policies, where a matching deny wins and no match means allow. Traces
 * pass through a bounded queue to one writer thread, and ListTraces waits for it before reading.
 * Policy writes raise a version counter that makes the cached list stale. The free functions hold
 * the matching rules, the table layouts and the JSON forms.
 */
#include "products/brennic/abac/abac.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/text/fold.h"
#include "platform/util/queue.h"

namespace vantri::brennic::abac {

namespace {

Json jsonToMap(const std::string& text) {
  if (text.empty()) return Json::object();
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

// An absent condition map is stored as the text null, not as {}. ToJson shows clients the
// difference, while jsonToMap reads both as no conditions.
std::string mapText(const std::optional<Json>& m) { return m ? json::Write(*m) : std::string("null"); }

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

Error notFoundPolicyErr(uint64_t id) { return ierr::New(ErrPolicyNotFound, fmt::format("访问策略 {} 不存在", id)); }

// Built once, on first use. It accepts "*", one lower-case word such as "read", and "execute:"
// followed by "*" or a name such as "db.query"; "Read", "read:x" and a bare "execute:" fail.
const RE2& actionRe() {
  static const RE2 re(R"(^(\*|[a-z][a-z0-9_]*|execute:(\*|[a-z][a-z0-9_.]*))$)");
  return re;
}

Status validatePolicy(const AccessPolicy& p) {
  if (text::TrimUnicodeSpace(p.Name).empty()) return Fail(validation("策略 name 不能为空"));
  if (p.Effect != "allow" && p.Effect != "deny")
    return Fail(validation("effect 非法（allow/deny），got " + text::Quote(p.Effect)));
  if (!p.Action.empty() && !RE2::FullMatch(p.Action, actionRe()))
    return Fail(validation("action 格式非法（*、read、write、execute:name、execute:*），got " + text::Quote(p.Action)));
  // With no conditions and no action a policy would match every request, as empty maps and an
  // empty action both match. An action of "*" counts as a condition here, although it covers all
  // actions too.
  if (p.SubjectAttrsMap().empty() && p.ResourceAttrsMap().empty() && p.EnvironmentAttrsMap().empty() &&
      p.Action.empty())
    return Fail(validation("策略条件至少一类非空（subject/resource/action/environment）"));
  return {};
}

// Reads one optional member of a request body, failing on a wrong type.
template <class T>
Status readField(const Json& j, const char* key, std::optional<T>& out) {
  // A missing member and an explicit null both leave out empty. An update therefore cannot clear a
  // condition map with null; it has to send {}.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, Json>) {
      if (!it->is_object()) return Fail(NewError(fmt::format("{}: expected an object", key)));
      out = *it;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Fail(NewError(fmt::format("{}: expected a string", key)));
      out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return Fail(NewError(fmt::format("{}: expected a boolean", key)));
      out = it->template get<bool>();
    } else {
      if (!it->is_number_integer()) return Fail(NewError(fmt::format("{}: expected an integer", key)));
      // An unsigned value beyond the field's range would wrap around.
      if (it->is_number_unsigned() &&
          it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(NewError(fmt::format("{}: integer out of range", key)));
      out = it->template get<T>();
    }
  } catch (const std::exception& e) {
    return Fail(NewError(fmt::format("{}: {}", key, e.what())));
  }
  return {};
}

template <class T>
Status readPlain(const Json& j, const char* key, T& out) {
  std::optional<T> v;
  VT_CHECK(readField(j, key, v));
  if (v) out = std::move(*v);
  return {};
}

// any_value: a list condition holds when any of the request's values is in
// it (a deny's subject: one more role never lifts it); otherwise all must be.
bool allKeysMatch(const Json& conditions, const std::optional<Json>& attrs, bool any_value = false) {
  // An empty condition map holds even for a request without attributes. A key the request lacks
  // fails before its pattern is looked at, so a pattern of "*" still requires the key to be
  // present.
  for (auto it = conditions.begin(); it != conditions.end(); ++it) {
    if (!attrs || !attrs->is_object()) return false;
    auto found = attrs->find(it.key());
    if (found == attrs->end()) return false;
    if (!matchAttr(it.value(), *found, any_value)) return false;
  }
  return true;
}

bool containsInList(const Json& list, const Json& v) {
  const std::string vs = toStr(v);
  for (const auto& el : list) {
    const std::string es = toStr(el);
    if (es == vs) return true;
    // An entry ending in "." is a prefix: "hr." covers "hr.payroll" but not "hr". Lists have no
    // wildcard, so an entry "*" equals just the text "*", unlike in matchScalarPattern.
    if (!es.empty() && es.back() == '.' && vs.starts_with(es)) return true;
  }
  return false;
}

bool matchScalarPattern(const Json& p, const Json& v) {
  const std::string ps = toStr(p);
  if (ps.empty() || ps == "*") return true;
  // For a single pattern one matching element is enough, whatever the policy's effect: "admin"
  // matches ["dev","admin"]. The any_value switch concerns list patterns alone.
  if (v.is_array()) {
    for (const auto& el : v)
      if (matchScalarPattern(p, el)) return true;
    return false;
  }
  if (ps.back() == '.') return toStr(v).starts_with(ps);
  return ps == toStr(v);
}

bool matchListPattern(const Json& l, const Json& v, bool any_value) {
  // Two entries that both read as HH:MM are a time span with both ends included, not a list of two
  // texts. An end before the start runs over midnight: ["22:00","06:00"] is 1320 and 360, so 23:30
  // (1410) and 05:00 (300) are inside and 12:00 (720) is outside. A value that is no time fails.
  if (l.size() == 2) {
    auto s = parseHHMM(l[0]);
    auto e = parseHHMM(l[1]);
    if (s && e) {
      auto m = parseHHMM(v);
      if (!m) return false;
      if (*e >= *s) return *s <= *m && *m <= *e;
      return *m >= *s || *m <= *e;
    }
  }
  // Stops at the first element that settles the answer: a hit when any_value is set, a miss when
  // it is not. For the list ["guest"] and the values ["guest","dev"] the first rule gives true,
  // the second false. An empty value list gives !any_value.
  if (v.is_array()) {
    for (const auto& el : v)
      if (containsInList(l, el) == any_value) return any_value;
    return !any_value;
  }
  return containsInList(l, v);
}

// A classification text as access compares it: NFKC with case folding and
// without default-ignorable code points (the zero-width space, the soft
// hyphen, the word joiner), Unicode white space trimmed around it.
std::string foldClassification(std::string_view s) {
  // The second trim catches white space that folding uncovers: a zero-width space in front of a
  // space hides it from the first trim, and once the fold has dropped the former, the space leads
  // the text.
  return std::string(text::TrimUnicodeSpace(text::FoldForComparison(text::TrimUnicodeSpace(s))));
}

// Resource attributes with a "classification" (a text or the texts of a
// list) trimmed and folded as NormalizeClassification does, on the policy's
// side and on the request's, so that a policy on "Secret" matches what the
// read filter and the evaluate endpoint send.
Json foldedClassification(Json conditions) {
  if (!conditions.is_object()) return conditions;
  auto it = conditions.find("classification");
  if (it == conditions.end()) return conditions;
  auto fold = [](Json& v) {
    // Values other than texts stay as they are. An empty text stays empty here;
    // NormalizeClassification is what turns it into "unclassified".
    if (v.is_string()) v = foldClassification(v.get<std::string>());
  };
  if (it->is_array()) {
    for (auto& el : *it) fold(el);
  } else {
    fold(*it);
  }
  return conditions;
}

Json resourceConditions(const AccessPolicy& p) { return foldedClassification(p.ResourceAttrsMap()); }

// A policy's condition maps as matches reads them.
struct Conditions {
  Json subject;
  Json resource;  // classifications folded
  Json environment;
};

Conditions conditionsOf(const AccessPolicy& p) {
  return {.subject = p.SubjectAttrsMap(), .resource = resourceConditions(p), .environment = p.EnvironmentAttrsMap()};
}

// matches with the policy's conditions read before.
bool matchesConditions(const AccessPolicy& p, const Conditions& cond, const EvalRequest& req) {
  // A deny's subject list needs one of the user's values, an allow's needs them all: with
  // ["guest"] in the policy and the roles ["guest","dev"] in the request, the deny applies and the
  // allow does not. Resource lists need all values under both effects.
  if (!allKeysMatch(cond.subject, req.UserAttrs, p.Effect == "deny") || !allKeysMatch(cond.resource, req.ResourceAttrs) ||
      !actionMatches(p.Action, req.Action))
    return false;
  // A request without an environment (the enforcement points give none)
  // cannot judge environment conditions: a deny that has them applies, so
  // that it never fails open; an allow does not.
  if (!req.EnvironmentAttrs && !cond.environment.empty()) return p.Effect == "deny";
  return allKeysMatch(cond.environment, req.EnvironmentAttrs);
}

class accessControlService final : public AccessControlService {
 public:
  accessControlService(db::Database db, RBACGate gate, TraceFailure on_failure)
      : db_(std::move(db)), gate_(std::move(gate)), on_failure_(std::move(on_failure)),
        writer_([this] { writeTraces(); }) {}
  ~accessControlService() override { Close(); }

  void Close() override {
    // Closing the queue comes first, as it is what lets the writer finish and leave its loop; a
    // join before it would not return. The mutex and joinable() let a second Close pass through,
    // such as the destructor's after an explicit one. Later traces are inserted directly by
    // recordTrace.
    traces_.Close();
    std::lock_guard lock(close_mu_);
    if (writer_.joinable()) writer_.join();
  }

  Result<uint64_t> CreatePolicy(const ctx::Context& c, const PolicyCreateRequest& req) override {
    AccessPolicy p;
    p.Enabled = req.Enabled.value_or(true);
    p.Name = std::string(text::TrimUnicodeSpace(req.Name));
    p.Description = req.Description;
    p.Effect = req.Effect;
    p.Priority = req.Priority;
    p.Action = req.Action;
    p.SubjectAttrs = mapText(req.SubjectAttrs);
    p.ResourceAttrs = mapText(req.ResourceAttrs);
    p.EnvironmentAttrs = mapText(req.EnvironmentAttrs);
    VT_CHECK(validatePolicy(p));
    VT_CHECK(checkNameUnique(c, p.Name, 0));
    // Made after the checks, so a refused request leaves the cached list in use. From here on each
    // way out raises the version, a failed insert included.
    const Changed changed(*this);
    VT_CHECK(db::Insert(c, db_, p));
    return p.ID;
  }

  Status DeletePolicy(const ctx::Context& c, uint64_t id) override {
    VT_TRY(auto p, GetPolicy(c, id));
    const Changed changed(*this);
    VT_CHECK(db::Delete<AccessPolicy>(c, db_, "id = ?", {static_cast<int64_t>(p.ID)}));
    return {};
  }

  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) override {
    VT_TRY(auto p, GetPolicy(c, id));
    const Changed changed(*this);
    VT_CHECK(db_.Exec(c, "UPDATE access_policies SET enabled = ?, updated_at = ? WHERE id = ?",
                      {enabled, text::Now(), static_cast<int64_t>(p.ID)}));
    return {};
  }

  Result<EvalResult> Evaluate(const ctx::Context& c, const EvalRequest& req) override {
    // Without a gate the policies decide alone. A gate that fails returns its error, with no
    // decision and no trace; a refusal ends here, so no policy can turn it into an allow.
    if (gate_) {
      VT_TRY(bool allowed, gate_(req.Roles.value_or(std::vector<std::string>{}), req.Action));
      if (!allowed) {
        EvalResult r{.Decision = "deny", .Reason = "基础门拒绝", .MatchedPolicyIDs = {}};
        VT_CHECK(recordTrace(c, req, r, {}, true));
        return r;
      }
    }
    return EvaluatePolicies(c, req);
  }

  Result<EvalResult> EvaluatePolicies(const ctx::Context& c, const EvalRequest& req) override {
    VT_TRY(auto policies, enabledPolicies(c));
    // Judged with its classification folded; traced as it came.
    std::optional<EvalRequest> folded;
    // The request is copied just when it has a classification to fold. The policies' side is
    // folded already, so an unfolded "Secret" here would miss a policy on "secret".
    if (req.ResourceAttrs && req.ResourceAttrs->is_object() && req.ResourceAttrs->contains("classification")) {
      folded = req;
      folded->ResourceAttrs = foldedClassification(*req.ResourceAttrs);
    }
    const EvalRequest& judged = folded ? *folded : req;
    std::vector<const std::string*> matched;  // their snapshots
    bool any_deny = false;
    bool any_allow = false;
    EvalResult r;
    // Runs through the whole list without an early stop, because the trace names all matched
    // policies. Priority sets their order there and not the outcome: an allow of priority 100
    // loses to a deny of priority 1.
    for (size_t i = 0; i < policies->list.size(); ++i) {
      const AccessPolicy& p = policies->list[i];
      if (!matchesConditions(p, policies->conditions[i], judged)) continue;
      matched.push_back(&policies->snapshots[i]);
      r.MatchedPolicyIDs.push_back(p.ID);
      any_deny = any_deny || p.Effect == "deny";
      any_allow = any_allow || p.Effect == "allow";
    }
    if (any_deny) {
      r.Decision = "deny";
      r.Reason = "deny策略";
    } else if (any_allow) {
      r.Decision = "allow";
      r.Reason = "allow策略";
    } else {
      // No match means allow. A matching allow policy thus changes the reason and the trace, while
      // the decision is the same as without it.
      r.Decision = "allow";
      r.Reason = "无策略默认";
      matched.clear();
    }
    VT_CHECK(recordTrace(c, req, r, matched, false));
    return r;
  }

  Result<AccessPolicy> GetPolicy(const ctx::Context& c, uint64_t id) override {
    VT_TRY(auto row, db::First<AccessPolicy>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
    if (!row) return Fail(notFoundPolicyErr(id));
    return std::move(*row);
  }

  Result<std::vector<AccessPolicy>> ListPolicies(const ctx::Context& c) override {
    return db::Find<AccessPolicy>(c, db_, "", {}, {.order_by = "priority DESC, id ASC"});
  }

  Result<std::vector<AccessDecisionTrace>> ListTraces(const ctx::Context& c, const std::string& user_id,
                                                      int64_t limit) override {
    // A limit outside 1..500 is replaced, not clamped: 1000 gives at most 100 rows, not 500.
    if (limit < 1 || limit > 500) limit = 100;
    flushTraces();
    if (user_id.empty())
      return db::Find<AccessDecisionTrace>(c, db_, "", {}, {.order_by = "id DESC", .limit = limit});
    return db::Find<AccessDecisionTrace>(c, db_, "user_id = ?", {user_id}, {.order_by = "id DESC", .limit = limit});
  }

  Status UpdatePolicy(const ctx::Context& c, uint64_t id, const PolicyUpdateRequest& req) override {
    VT_TRY(const auto read, GetPolicy(c, id));
    AccessPolicy p = read;
    if (req.Name) {
      std::string name(text::TrimUnicodeSpace(*req.Name));
      if (name.empty()) return Fail(validation("策略 name 不能为空"));
      // The policy's own id is left out of the count, or sending its present name again would be
      // refused as a duplicate.
      VT_CHECK(checkNameUnique(c, name, p.ID));
      p.Name = std::move(name);
    }
    if (req.Description) p.Description = *req.Description;
    if (req.Effect) p.Effect = *req.Effect;
    if (req.Priority) p.Priority = *req.Priority;
    if (req.Action) p.Action = *req.Action;
    // A map in the request replaces the stored one as a whole, without merging keys, so {} removes
    // the conditions of that kind.
    if (req.SubjectAttrs) p.SubjectAttrs = json::Write(*req.SubjectAttrs);
    if (req.ResourceAttrs) p.ResourceAttrs = json::Write(*req.ResourceAttrs);
    if (req.EnvironmentAttrs) p.EnvironmentAttrs = json::Write(*req.EnvironmentAttrs);
    if (req.Enabled) p.Enabled = *req.Enabled;
    VT_CHECK(validatePolicy(p));
    const Changed changed(*this);
    // Only what the request changes: a concurrent change of another field stays.
    auto n = db::UpdateChanged(c, db_, read, p);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(notFoundPolicyErr(id));
    return {};
  }

 private:
  Status checkNameUnique(const ctx::Context& c, const std::string& name, uint64_t except) {
    // An except of 0 leaves no policy out, as in a create. Two creates at the same moment can both
    // pass this count; the column declared unique is then what refuses the second.
    VT_TRY(int64_t n, except ? db::Count<AccessPolicy>(c, db_, "name = ? AND id <> ?", {name, static_cast<int64_t>(except)})
                             : db::Count<AccessPolicy>(c, db_, "name = ?", {name}));
    if (n > 0) return Fail(ierr::New(ierr::ErrDuplicateEntry, "策略名 " + text::Quote(name) + " 已存在"));
    return {};
  }

  // snapshots: json::Write(policySnapshot(p)) of each matched policy.
  Status recordTrace(const ctx::Context& c, const EvalRequest& req, const EvalResult& r,
                     const std::vector<const std::string*>& snapshots, bool gate_denied) {
    AccessDecisionTrace t;
    // The JSON documents as json::Write writes them, put together as text.
    auto list = [](auto&& items, auto&& write) {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        write(out, items[i]);
      }
      out.push_back(']');
      return out;
    };
    // null marks a refusal by the gate, where no policies were consulted; [] means that they were
    // and none matched.
    t.PolicyIDs = gate_denied ? "null"
                              : list(r.MatchedPolicyIDs, [](std::string& out, uint64_t id) { out += std::to_string(id); });
    t.MatchedPolicies = list(snapshots, [](std::string& out, const std::string* snap) { out += *snap; });
    auto member = [](std::string& out, std::string_view key, const std::optional<Json>& v) {
      out.push_back(',');
      json::AppendString(out, key);
      out.push_back(':');
      out += v ? json::Write(*v) : "null";
    };
    std::string context = "{";
    json::AppendString(context, "user_id");
    context.push_back(':');
    json::AppendString(context, req.UserID);
    context += R"(,"roles":)";
    context += req.Roles ? list(*req.Roles, [](std::string& out, const std::string& role) { json::AppendString(out, role); })
                         : "null";
    member(context, "user_attrs", req.UserAttrs);
    member(context, "resource_attrs", req.ResourceAttrs);
    context += R"(,"action":)";
    json::AppendString(context, req.Action);
    member(context, "environment_attrs", req.EnvironmentAttrs);
    context += R"(,"reason":)";
    json::AppendString(context, r.Reason);
    context.push_back('}');
    t.Context = std::move(context);
    t.Decision = r.Decision;
    t.Simulated = req.Simulated;
    t.DecisionTime = text::Now();
    // The column that ListTraces filters on takes TraceUserID when it is given. The context above
    // keeps req.UserID, so the two can differ.
    t.UserID = req.TraceUserID.empty() ? req.UserID : req.TraceUserID;
    t.CreatedAt = t.DecisionTime;  // when it was decided, not when the writer got to it
    // t is needed again below when the push is refused, so it must not be moved from here. Only
    // queued traces are counted: the writer does not see one that is inserted directly, and
    // flushTraces would be left waiting for it.
    if (traces_.TryPush(t)) {
      queued_.fetch_add(1);
      return {};
    }
    // Full (or closed): written at once, never dropped.
    return db::Insert(c, db_, t);
  }

  // The enabled policies, priority descending then id ascending: the list
  // read last while no change was made through this service since, and
  // for at most a second (a change made by another process sharing the
  // database is seen within it).
  struct EnabledPolicies {
    std::vector<AccessPolicy> list;
    std::vector<Conditions> conditions;  // of each, read once
    std::vector<std::string> snapshots;  // json::Write(policySnapshot(p)) of each, for the traces
  };
  using PolicyList = std::shared_ptr<const EnabledPolicies>;
  Result<PolicyList> enabledPolicies(const ctx::Context& c) {
    // Version and time are taken before the database is read. A change during the read then leaves
    // the list stored under an older version and the next call reads again; taken afterwards, an
    // outdated list could pass as current.
    const uint64_t version = version_.load();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(cache_mu_);
      if (cached_ && cached_version_ == version && now - cached_at_ < kPolicyReadEvery) return cached_;
    }
    VT_TRY(auto rows, db::Find<AccessPolicy>(c, db_, "enabled = ?", {true}, {.order_by = "priority DESC, id ASC"}));
    auto read = std::make_shared<EnabledPolicies>();
    for (const auto& p : rows) {
      read->conditions.push_back(conditionsOf(p));
      read->snapshots.push_back(json::Write(policySnapshot(p)));
    }
    read->list = std::move(rows);
    PolicyList list = std::move(read);
    std::lock_guard lock(cache_mu_);
    // The query runs without the lock, so callers can read side by side and finish in another
    // order. If one began at version 3 and another began at 4 and stored first, the older list
    // does not replace the newer one; its own caller still uses it.
    if (!cached_ || version > cached_version_ || (version == cached_version_ && now > cached_at_)) {
      cached_ = list;
      cached_version_ = version;
      cached_at_ = now;
    }
    return PolicyList(std::move(list));
  }

  // Counts a policy change when it goes out of scope, after the write
  // (whatever its outcome): a list read before then is read again.
  struct Changed {
    // Has to be held in a named local: a temporary would be destroyed at once and raise the
    // version before the write has run.
    explicit Changed(accessControlService& s) : s(s) {}
    ~Changed() { s.version_.fetch_add(1); }
    accessControlService& s;
  };

  // The writer: queued traces in batches of one transaction each, oldest
  // first, until the queue is closed and empty.
  void writeTraces() {
    std::vector<AccessDecisionTrace> batch;
    // Pop waits for a first trace, and its empty result ends the thread. Up to 255 more that are
    // already queued join it, which bounds a batch at 256 without holding back a lone trace until
    // others arrive.
    while (auto t = traces_.Pop()) {
      batch.push_back(std::move(*t));
      traces_.TryPopInto(batch, kTraceBatch - 1);
      insertTraces(batch);
      {
        // The batch counts as handled even when some of its rows failed, or flushTraces would wait
        // for rows that will not come. Without the mutex, the wake-up could fall between the
        // waiter's check and its sleep and be lost.
        std::lock_guard lock(written_mu_);
        written_ += batch.size();
      }
      written_cv_.notify_all();
      batch.clear();
    }
  }

  void insertTraces(std::vector<AccessDecisionTrace>& batch) {
    const auto c = ctx::Background();
    // One statement per batch (as many as the dialect's parameter limit
    // asks for), rows numbered in queue order.
    const Status st = db_.Transaction(c, [&](db::Tx& tx) -> Status { return db::InsertManyWithoutKeys(c, tx, batch); });
    if (st) return;
    // One at a time after a failed batch: one bad record keeps no other out.
    for (auto& t : batch) {
      // Clears an id that the failed batch may have left, so the row is numbered anew. No caller
      // is waiting for this result, so an error goes to on_failure_ if one was given.
      t.ID = 0;
      if (auto one = db::Insert(c, db_, t); !one && on_failure_) on_failure_(one.error());
    }
  }

  // Waits until every trace queued before the call is written.
  void flushTraces() {
    // The target is fixed on entry, so traces queued during the wait do not prolong it: with 10
    // queued and 7 written, it returns once written_ reaches 10.
    const uint64_t target = queued_.load();
    std::unique_lock lock(written_mu_);
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

  static constexpr auto kPolicyReadEvery = std::chrono::seconds(1);
  static constexpr size_t kTraceQueue = 4096;
  static constexpr size_t kTraceBatch = 256;

  db::Database db_;
  RBACGate gate_;
  TraceFailure on_failure_;

  std::atomic<uint64_t> version_{0};
  std::mutex cache_mu_;
  PolicyList cached_;
  uint64_t cached_version_ = 0;
  std::chrono::steady_clock::time_point cached_at_{};

  util::BoundedQueue<AccessDecisionTrace> traces_{kTraceQueue};
  std::atomic<uint64_t> queued_{0};
  std::mutex written_mu_;
  std::condition_variable written_cv_;
  uint64_t written_ = 0;
  std::mutex close_mu_;
  std::thread writer_;  // last: started once the rest is made
};

}  // namespace

Json AccessPolicy::SubjectAttrsMap() const { return jsonToMap(SubjectAttrs); }
Json AccessPolicy::ResourceAttrsMap() const { return jsonToMap(ResourceAttrs); }
Json AccessPolicy::EnvironmentAttrsMap() const { return jsonToMap(EnvironmentAttrs); }

// The pointer parameter is not read; its type picks the overload for the row type. The table is
// built on the first call and kept, which is why a reference can be returned.
const db::Table<AccessPolicy>& DescribeTable(const AccessPolicy*) {
  static const auto t =
      db::Table<AccessPolicy>("access_policies")
          .Column("id", &AccessPolicy::ID, {.primary_key = true, .auto_increment = true})
          .Column("name", &AccessPolicy::Name, {.size = 128, .not_null = true, .unique = true})
          .Column("description", &AccessPolicy::Description)
          .Column("effect", &AccessPolicy::Effect, {.size = 8, .not_null = true, .indexed = true})
          .Column("priority", &AccessPolicy::Priority, {.not_null = true, .default_value = "0", .indexed = true})
          .Column("subject_attrs", &AccessPolicy::SubjectAttrs)
          .Column("resource_attrs", &AccessPolicy::ResourceAttrs)
          .Column("action", &AccessPolicy::Action, {.size = 128})
          .Column("environment_attrs", &AccessPolicy::EnvironmentAttrs)
          .Column("enabled", &AccessPolicy::Enabled, {.not_null = true, .indexed = true})
          .Column("created_at", &AccessPolicy::CreatedAt, {.set_at_insert = true})
          .Column("updated_at", &AccessPolicy::UpdatedAt, {.set_at_write = true});
  return t;
}

const db::Table<AccessDecisionTrace>& DescribeTable(const AccessDecisionTrace*) {
  static const auto t =
      db::Table<AccessDecisionTrace>("access_decision_traces")
          .Column("id", &AccessDecisionTrace::ID, {.primary_key = true, .auto_increment = true})
          .Column("policy_ids", &AccessDecisionTrace::PolicyIDs)
          .Column("decision", &AccessDecisionTrace::Decision, {.size = 8, .not_null = true, .indexed = true})
          .Column("matched_policies", &AccessDecisionTrace::MatchedPolicies)
          .Column("context", &AccessDecisionTrace::Context)
          .Column("user_id", &AccessDecisionTrace::UserID, {.size = 128, .indexed = true})
          .Column("simulated", &AccessDecisionTrace::Simulated, {.not_null = true, .default_value = "false"})
          .Column("decision_time", &AccessDecisionTrace::DecisionTime)
          .Column("created_at", &AccessDecisionTrace::CreatedAt, {.set_at_insert = true});
  return t;
}

namespace {
// Keeps what jsonToMap would flatten: a stored null stays null and a stored {} stays {}. Empty or
// unreadable text becomes null.
Json rawJson(const std::string& text) {
  if (text.empty()) return nullptr;
  auto v = json::Parse(text);
  return v ? *v : Json(nullptr);
}
}  // namespace

Json ToJson(const AccessPolicy& p) {
  return Json{{"id", p.ID},
              {"name", p.Name},
              {"description", p.Description},
              {"effect", p.Effect},
              {"priority", p.Priority},
              {"subject_attrs", rawJson(p.SubjectAttrs)},
              {"resource_attrs", rawJson(p.ResourceAttrs)},
              {"action", p.Action},
              {"environment_attrs", rawJson(p.EnvironmentAttrs)},
              {"enabled", p.Enabled},
              {"created_at", text::FormatRFC3339(p.CreatedAt)},
              {"updated_at", text::FormatRFC3339(p.UpdatedAt)}};
}

Json ToJson(const AccessDecisionTrace& t) {
  return Json{{"id", t.ID},
              {"policy_ids", rawJson(t.PolicyIDs)},
              {"decision", t.Decision},
              {"matched_policies", rawJson(t.MatchedPolicies)},
              {"context", rawJson(t.Context)},
              {"user_id", t.UserID},
              {"simulated", t.Simulated},
              {"decision_time", text::FormatRFC3339(t.DecisionTime)},
              {"created_at", text::FormatRFC3339(t.CreatedAt)}};
}

Json ToJson(const EvalResult& r) {
  Json j{{"decision", r.Decision}, {"reason", r.Reason}};
  if (!r.MatchedPolicyIDs.empty()) j["matched_policy_ids"] = r.MatchedPolicyIDs;
  return j;
}

Result<EvalRequest> EvalRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("expected an object"));
  EvalRequest r;
  VT_CHECK(readPlain(j, "user_id", r.UserID));
  // Read by hand, as readField has no branch for lists. Missing or null roles stay absent while []
  // is present and empty, and one element that is not a text refuses the whole request.
  if (auto it = j.find("roles"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("roles: expected an array"));
    std::vector<std::string> roles;
    for (const auto& el : *it) {
      if (!el.is_string()) return Fail(NewError("roles: expected strings"));
      roles.push_back(el.get<std::string>());
    }
    r.Roles = std::move(roles);
  }
  VT_CHECK(readField(j, "user_attrs", r.UserAttrs));
  VT_CHECK(readField(j, "resource_attrs", r.ResourceAttrs));
  VT_CHECK(readPlain(j, "action", r.Action));
  VT_CHECK(readField(j, "environment_attrs", r.EnvironmentAttrs));
  VT_CHECK(readPlain(j, "simulated", r.Simulated));
  return r;
}

Result<PolicyCreateRequest> PolicyCreateRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("expected an object"));
  PolicyCreateRequest r;
  VT_CHECK(readPlain(j, "name", r.Name));
  VT_CHECK(readPlain(j, "description", r.Description));
  VT_CHECK(readPlain(j, "effect", r.Effect));
  VT_CHECK(readPlain(j, "priority", r.Priority));
  VT_CHECK(readField(j, "subject_attrs", r.SubjectAttrs));
  VT_CHECK(readField(j, "resource_attrs", r.ResourceAttrs));
  VT_CHECK(readPlain(j, "action", r.Action));
  VT_CHECK(readField(j, "environment_attrs", r.EnvironmentAttrs));
  VT_CHECK(readField(j, "enabled", r.Enabled));
  return r;
}

Result<PolicyUpdateRequest> PolicyUpdateRequestFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("expected an object"));
  PolicyUpdateRequest r;
  // The fields go through readField to keep absent and empty apart: a body without "action" keeps
  // the stored one, while an empty text clears it.
  VT_CHECK(readField(j, "name", r.Name));
  VT_CHECK(readField(j, "description", r.Description));
  VT_CHECK(readField(j, "effect", r.Effect));
  VT_CHECK(readField(j, "priority", r.Priority));
  VT_CHECK(readField(j, "subject_attrs", r.SubjectAttrs));
  VT_CHECK(readField(j, "resource_attrs", r.ResourceAttrs));
  VT_CHECK(readField(j, "action", r.Action));
  VT_CHECK(readField(j, "environment_attrs", r.EnvironmentAttrs));
  VT_CHECK(readField(j, "enabled", r.Enabled));
  return r;
}

std::shared_ptr<AccessControlService> NewAccessControlService(db::Database db, RBACGate gate, TraceFailure on_failure) {
  return std::make_shared<accessControlService>(std::move(db), std::move(gate), std::move(on_failure));
}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<AccessPolicy>(c, s));
  return db::Migrate<AccessDecisionTrace>(c, s);
}

// Folds the policy's classification but not the request's, so the caller passes req with it
// folded, as EvaluatePolicies does. A raw "Secret" would not equal the policy's "secret".
bool matches(const AccessPolicy& p, const EvalRequest& req) { return matchesConditions(p, conditionsOf(p), req); }

// An empty result means there is no classification at all. One that is present but an empty list,
// or neither text nor list, gives a single empty text. Elements that are not texts become empty
// texts in their place: ["a",5] gives "a" and "".
std::vector<std::string> Classifications(const Json& attrs) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find("classification");
  if (it == attrs.end()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  if (!it->is_array() || it->empty()) return {""};
  std::vector<std::string> out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

std::string NormalizeClassification(std::string_view classification) {
  std::string folded = foldClassification(classification);
  return folded.empty() ? std::string("unclassified") : folded;
}

bool matchAttr(const Json& pattern, const Json& value, bool any_value) {
  if (pattern.is_null()) return true;
  if (pattern.is_array()) return matchListPattern(pattern, value, any_value);
  return matchScalarPattern(pattern, value);
}

bool actionMatches(std::string_view policy_action, std::string_view action) {
  if (policy_action.empty() || policy_action == "*") return true;
  // Cuts the "*" and keeps the colon: "execute:*" becomes the prefix "execute:", which covers
  // "execute:db.query" but not "execute" itself.
  if (policy_action.ends_with(":*")) return action.starts_with(policy_action.substr(0, policy_action.size() - 1));
  return policy_action == action;
}

// The common text form in which patterns and values meet, across JSON types: 3 equals "3", true
// equals "true" and null equals the empty text. Lists and objects compare as their written JSON.
std::string toStr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return text::FormatFloatPlain(v.get<double>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default:
      return json::Write(v);
  }
}

std::optional<int> parseHHMM(const Json& v) {
  const std::string s = toStr(v);
  // The fixed length rules out "9:30" and "09:30:00". "22:30" gives 22 * 60 + 30 = 1350; "24:00"
  // is refused, so the highest result is 1439.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  auto h = text::ParseInt(s.substr(0, 2));
  auto m = text::ParseInt(s.substr(3, 2));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

// Shows the conditions as matching reads them, so a stored null appears as {} here, unlike in
// ToJson. The trace stores this as text, so a later edit or deletion of the policy does not change
// what the trace says.
Json policySnapshot(const AccessPolicy& p) {
  return Json{{"id", p.ID},
              {"name", p.Name},
              {"effect", p.Effect},
              {"priority", p.Priority},
              {"action", p.Action},
              {"subject_attrs", p.SubjectAttrsMap()},
              {"resource_attrs", p.ResourceAttrsMap()},
              {"environment_attrs", p.EnvironmentAttrsMap()},
              {"enabled", p.Enabled}};
}

}  // namespace vantri::brennic::abac
