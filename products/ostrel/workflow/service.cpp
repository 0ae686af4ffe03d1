/*
 * Takes a workflow from sealed draft to published definition to recorded run. Requests are
 * validated and their secrets sealed before anything reaches the store, and definitions handed
 * back to callers go through MaskSecret. Manual, webhook, cron and event starts all meet in
 * runWorkflow, which opens the secrets for the engine, redacts them from the results and writes
 * the run with one record per node. Update and Publish write only on the status and version they
 * read, so a lost race becomes a conflict answer and not an overwrite. The cron and event
 * schedulers call back into the service, so they are started after construction and released
 * before its other members.
 */
#include "products/ostrel/workflow/service.h"

#include <optional>
#include <set>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {
namespace {

using Definition = model::WorkflowDefinition;

ierr::QErr coded(const char* code, int status, std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}
ierr::QErr notFound() { return coded("NOT_FOUND", 404, "工作流不存在"); }
ierr::QErr invalidDefinition(std::string detail) { return coded("INVALID_DEFINITION", 400, std::move(detail)); }
ierr::QErr invalidTrigger(std::string detail) { return coded("INVALID_TRIGGER", 400, std::move(detail)); }
ierr::QErr invalidState(std::string detail) { return coded("INVALID_STATE", 400, std::move(detail)); }
// A change that lost the race against another one on the same workflow.
ierr::QErr changedMeanwhile() { return coded("CONFLICT", 409, "工作流已被其他请求修改，请重新读取后再试"); }

// The only status in which Update and Delete accept a change. Create starts here and Unpublish
// returns here.
constexpr const char* kDraft = "draft";
// The sender of stored secrets that more than one user sent.
constexpr const char* kMixedSenders = "-";
// The most nodes of a run written only at its end.
constexpr size_t kMaxNodesRecordedAtEnd = 32;
constexpr const char* kPublished = "published";

// A size outside 1 to 100 falls back to 20 and is not clamped: 500 gives 20, not 100. A page below
// 1 becomes 1.
Page bounded(int64_t page, int64_t size) {
  if (size < 1 || size > 100) size = 20;
  if (page < 1) page = 1;
  return {page, size};
}

// A stored JSON object text read with exact numbers; null for an empty,
// "null" or unreadable text, or one that is not an object.
Json readObject(const std::string& text) {
  if (text.empty() || text == "null") return nullptr;
  auto j = json::ParseExact(text);
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be ruled
// out first or the shorter text would be read past its end.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Called last by runWorkflow, after redaction and after a late cancel has replaced the status, so
// the answer shows both.
ExecutionResult buildExecutionResult(const ExecutionContext& ec, const std::string& error_message) {
  ExecutionResult r;
  r.ExecutionID = ec.ExecutionID;
  r.WorkflowID = ec.WorkflowID;
  r.WorkflowVersion = ec.WorkflowVersion;
  r.TriggerType = ec.TriggerType;
  r.Status = ec.Status;
  r.StartedAt = ec.StartedAt;
  r.CompletedAt = ec.CompletedAt;
  r.DurationMS = ec.DurationMS;
  r.ErrorMessage = error_message;
  std::vector<std::string> replayed;
  r.Nodes.reserve(ec.NodeStates.size());
  for (const auto& [id, st] : ec.NodeStates) {
    NodeStateSummary s{.NodeID = st.NodeID,
                       .NodeType = st.NodeType,
                       .Status = st.Status,
                       .RetryCount = st.RetryCount,
                       .Error = st.Error,
                       .DurationMS = st.DurationMS,
                       .Output = st.Output};
    // A node counts as replayed only if its output is an object with a boolean true under
    // "replayed"; the text "true" or a number does not count.
    if (st.Output) {
      const Json& data = st.Output->Data;
      if (data.is_object()) {
        auto it = data.find("replayed");
        if (it != data.end() && it->is_boolean() && it->get<bool>()) replayed.push_back(id);
      }
    }
    r.Nodes.push_back(std::move(s));
  }
  // The smallest node id decides which earlier run is reported. If nodes "a" and "b" were both
  // replayed, the id comes from "a", even when "a" carries none and "b" does. Only nodes with an
  // object output are in the list, so the lookups below need no further check.
  std::sort(replayed.begin(), replayed.end());
  if (!replayed.empty()) {
    r.Replayed = true;
    const Json& data = ec.NodeStates.at(replayed.front()).Output->Data;
    if (auto it = data.find("replayed_from_run_id"); it != data.end() && !it->is_null())
      r.ReplayedFromRunID = stringify(*it);
  }
  return r;
}

}  // namespace

// Null becomes an empty object, so the text columns filled through here hold readable JSON even
// when the caller sent nothing. Sorted keys make the text independent of the order in which
// members were added.
std::string mustJSON(const Json& value) {
  if (value.is_null()) return "{}";
  return json::WriteSorted(value);
}

// The three counts need not add up to the number of nodes: one in any other status is listed in
// node_states but counted nowhere.
Json ExecutionSummary(const ExecutionContext& ec) {
  Json states = Json::object();
  int64_t completed = 0, errors = 0, skipped = 0;
  for (const auto& [id, st] : ec.NodeStates) {
    states[id] = st.Status;
    completed += st.Status == kNodeCompleted;
    errors += st.Status == kNodeError;
    skipped += st.Status == kNodeSkipped;
  }
  return Json{{"status", ec.Status},
              {"workflow_id", ec.WorkflowID},
              {"trigger_type", ec.TriggerType},
              {"duration_ms", ec.DurationMS},
              {"node_states", std::move(states)},
              {"completed_count", completed},
              {"error_count", errors},
              {"skipped_count", skipped}};
}

// Writes the members of ExecutionSummary straight to text, with the keys in ascending order by
// hand. A member added to one must be added to the other, here at its sorted place.
std::string ExecutionSummaryText(const ExecutionContext& ec) {
  int64_t completed = 0, errors = 0, skipped = 0;
  std::string states;
  states.reserve(ec.NodeStates.size() * 24 + 2);
  states += '{';
  // The map's order is the ascending byte order mustJSON writes.
  for (const auto& [id, st] : ec.NodeStates) {
    // The opening brace alone has size 1, so a comma is written from the second node on.
    if (states.size() > 1) states += ',';
    json::AppendString(states, id);
    states += ':';
    json::AppendString(states, st.Status);
    completed += st.Status == kNodeCompleted;
    errors += st.Status == kNodeError;
    skipped += st.Status == kNodeSkipped;
  }
  states += '}';
  std::string out;
  out.reserve(states.size() + 256);
  out += R"({"completed_count":)";
  out += std::to_string(completed);
  out += R"(,"duration_ms":)";
  out += std::to_string(ec.DurationMS);
  out += R"(,"error_count":)";
  out += std::to_string(errors);
  out += R"(,"node_states":)";
  out += states;
  out += R"(,"skipped_count":)";
  out += std::to_string(skipped);
  out += R"(,"status":)";
  json::AppendString(out, ec.Status);
  out += R"(,"trigger_type":)";
  json::AppendString(out, ec.TriggerType);
  out += R"(,"workflow_id":)";
  json::AppendString(out, ec.WorkflowID);
  out += '}';
  return out;
}

// Works on its own copy, so a caller that passes a copy keeps the sealed text. The trigger config
// is rewritten only if it holds a secret; otherwise the stored text goes out unchanged. The mask
// is also what sealTriggerConfig recognises when a client sends the config back unedited.
Definition MaskSecret(Definition def) {
  Json config = readObject(def.TriggerConfigJSON);
  if (config.is_object()) {
    auto it = config.find("secret");
    if (it != config.end() && !it->is_null()) {
      *it = kMaskedSecret;
      def.TriggerConfigJSON = mustJSON(config);
    }
  }
  def.DefinitionJSON = MaskDefinitionText(def.DefinitionJSON);
  def.GlobalVarsJSON = MaskGlobalsText(def.GlobalVarsJSON);
  return def;
}

// A published workflow is open to every viewer; in any other status only an admin or the creator
// may use it. The empty check keeps a viewer without an id from matching a row whose creator is
// empty too.
bool MayUse(const Definition& def, const Viewer& v) {
  if (v.admin || def.Status == kPublished) return true;
  return !v.user_id.empty() && def.CreatedBy == v.user_id;
}

// The answers are built member by member: an initializer list makes and
// copies a pair array for every member.
Json ToJson(const NodeStateSummary& s) {
  Json j = Json::object();
  j["node_id"] = s.NodeID;
  j["node_type"] = s.NodeType;
  j["status"] = s.Status;
  j["retry_count"] = s.RetryCount;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["duration_ms"] = s.DurationMS;
  // An empty object or array is left out here, yet the run's "outputs" member still lists it,
  // because that one only asks whether the node has an output at all.
  if (s.Output && !s.Output->Data.is_null() && !s.Output->Data.empty()) j["output"] = s.Output->Data;
  return j;
}

Json ToJson(const ExecutionResult& r) {
  Json j = Json::object();
  j["execution_id"] = r.ExecutionID;
  j["workflow_id"] = r.WorkflowID;
  j["workflow_version"] = r.WorkflowVersion;
  j["trigger_type"] = r.TriggerType;
  j["status"] = r.Status;
  j["started_at"] = text::FormatRFC3339(r.StartedAt);
  if (r.CompletedAt) j["completed_at"] = text::FormatRFC3339(*r.CompletedAt);
  j["duration_ms"] = r.DurationMS;
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
  Json nodes = Json::array();
  Json outputs = Json::object();
  for (const auto& n : r.Nodes) {
    nodes.push_back(ToJson(n));
    if (n.Output) outputs[n.NodeID] = n.Output->Data;
  }
  j["nodes"] = std::move(nodes);
  if (!outputs.empty()) j["outputs"] = std::move(outputs);
  j["replayed"] = r.Replayed;
  if (!r.ReplayedFromRunID.empty()) j["replayed_from_run_id"] = r.ReplayedFromRunID;
  return j;
}

Json ToJson(const ExecutionDetail& d) {
  return Json{{"execution", model::ToJson(d.Execution)}, {"nodes", model::ToJson(d.Nodes)}};
}

namespace {

// Members of one JSON object appended to a text, in the order given.
class Members {
 public:
  // The opening brace is written on construction but the closing one only by End, so the text is
  // not valid JSON until End is called. Duplicate keys are not noticed.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  // Leaves the value to the caller, which must append exactly one before the next key; ToJsonText
  // uses this to write the "nodes" array by hand.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
  }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendString(out_, value);
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  // The text goes in unescaped, so it must already be one complete JSON value.
  void Raw(std::string_view key, std::string_view json_text) {
    Key(key);
    out_ += json_text;
  }
  void End() { out_ += '}'; }

 private:
  // Refers to the caller's text, which must outlive this object. Several objects may nest on one
  // text as long as the inner one has ended before the outer one writes its next key.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Gives the members of ToJson for the same type without building a Json tree. The two must be
// changed together, conditions for leaving a member out included.
std::string ToJsonText(const ExecutionResult& r) {
  std::string out;
  out.reserve(512 + r.Nodes.size() * 160);
  Members m(out);
  m.String("execution_id", r.ExecutionID);
  m.String("workflow_id", r.WorkflowID);
  m.Int("workflow_version", r.WorkflowVersion);
  m.String("trigger_type", r.TriggerType);
  m.String("status", r.Status);
  m.String("started_at", text::FormatRFC3339(r.StartedAt));
  if (r.CompletedAt) m.String("completed_at", text::FormatRFC3339(*r.CompletedAt));
  m.Int("duration_ms", r.DurationMS);
  if (!r.ErrorMessage.empty()) m.String("error_message", r.ErrorMessage);
  // Each output's data is written once, for "nodes" and for "outputs".
  std::string outputs;
  // Created at the first output and not before, because construction already writes a brace; a run
  // without outputs then has no "outputs" member.
  std::optional<Members> outs;
  m.Key("nodes");
  out += '[';
  for (size_t i = 0; i < r.Nodes.size(); ++i) {
    const NodeStateSummary& n = r.Nodes[i];
    if (i) out += ',';
    // Writes into the same text as m, so it has to end before m gets its next key.
    Members node(out);
    node.String("node_id", n.NodeID);
    node.String("node_type", n.NodeType);
    node.String("status", n.Status);
    node.Int("retry_count", n.RetryCount);
    if (!n.Error.empty()) node.String("error", n.Error);
    node.Int("duration_ms", n.DurationMS);
    if (n.Output) {
      const Json& data = n.Output->Data;
      const std::string written = json::Write(data);
      if (!data.is_null() && !data.empty()) node.Raw("output", written);
      if (!outs) outs.emplace(outputs);
      outs->Raw(n.NodeID, written);
    }
    node.End();
  }
  out += ']';
  if (outs) {
    outs->End();
    m.Raw("outputs", outputs);
  }
  m.Raw("replayed", r.Replayed ? "true" : "false");
  if (!r.ReplayedFromRunID.empty()) m.String("replayed_from_run_id", r.ReplayedFromRunID);
  m.End();
  return out;
}

Service::Service(db::Database db, Deps deps, ServiceOptions options)
    : store_(std::move(db)), deps_(std::move(deps)), options_(std::move(options)), logger_(deps_.Logger) {
  // Definitions are validated against the same registry the engine runs with, so a node type
  // accepted on Create or Publish is looked up in the same place at run time.
  registry_ = options_.registry ? options_.registry : NewRegistry(deps_);
  engine_ = std::make_shared<Engine>(registry_, logger_);
  // The callback holds a bare this, so the scheduler must not outlive the service. The event
  // scheduler below is bound in the same way.
  cron_ = std::make_unique<CronScheduler>(
      logger_, [this](const ctx::Context& c, const std::string& id, const Json& data) { RunCron(c, id, data); },
      options_.cron_clock);
  if (options_.process) cron_->SetRegistry(options_.process);
  // Without a base URL there is no event scheduler and events_ stays null, which is why its uses
  // elsewhere test it first.
  if (!deps_.CaldrinBaseURL.empty()) {
    // A token function wins over the fixed token, which is wrapped in a function of the same
    // shape. With neither, an empty function is handed on.
    std::function<std::string()> token = deps_.CaldrinServiceTokenFunc;
    if (!token && !deps_.CaldrinServiceToken.empty())
      token = [fixed = deps_.CaldrinServiceToken] { return fixed; };
    events_ = std::make_unique<EventScheduler>(EventSchedulerOptions{
        .base_url = deps_.CaldrinBaseURL,
        .token = std::move(token),
        .poll_every = deps_.EventPollInterval,
        .db = store_.DB(),
        .logger = logger_,
        .run = [this](const ctx::Context& c, const std::string& id, const Json& data) { RunEvent(c, id, data); }});
  }
}

// Callbacks from both schedulers use the store and the engine, so the schedulers are released here
// while those members still exist, whatever the order of member destruction.
Service::~Service() {
  if (events_) events_->Stop();
  events_.reset();
  cron_.reset();
}

void Service::StartCron() const {
  cron_->Start();
  const db::Database& db = store_.DB();
  // A failed reload is only logged, so the event scheduler below still starts.
  if (auto st = cron_->Reload(ctx::Background(), &db); !st)
    logger_.Warn("工作流 cron 触发重载失败", {{"error", ErrorText(st.error())}});
  if (events_) events_->Start();
}

void Service::StopCron() const {
  cron_->Stop();
  if (events_) events_->Stop();
}

std::shared_ptr<Service> NewService(db::Database db, const Deps& deps, ServiceOptions options) {
  return std::make_shared<Service>(std::move(db), deps, std::move(options));
}

std::vector<NodeTypeInfo> Service::NodeTypes() const { return workflow::NodeTypes(); }

Result<Listing<Definition>> Service::List(const ctx::Context& c, int64_t page, int64_t page_size,
                                          const Viewer& v) const {
  const Page p = bounded(page, page_size);
  Listing<Definition> out;
  VT_TRY(out.Total, store_.CountDefinitions(c, v));
  VT_TRY(auto rows, store_.ListDefinitions(c, v, p));
  for (auto& r : rows) out.Items.push_back(MaskSecret(std::move(r)));
  return out;
}

// Asks nothing about who is calling; loadFor adds that check for callers acting for a viewer.
Result<Definition> Service::load(const ctx::Context& c, const std::string& id) const {
  VT_TRY(auto row, store_.GetDefinition(c, id));
  if (!row) return Fail(notFound());
  return std::move(*row);
}

Result<Definition> Service::loadFor(const ctx::Context& c, const std::string& id, const Viewer& v) const {
  VT_TRY(auto def, load(c, id));
  // A workflow the viewer may not use is answered exactly like a missing one, so the answer does
  // not reveal that the id exists.
  if (!MayUse(def, v)) return Fail(notFound());
  return def;
}

Result<Definition> Service::Get(const ctx::Context& c, const std::string& id, const Viewer& v) const {
  VT_TRY(auto def, loadFor(c, id, v));
  return MaskSecret(std::move(def));
}

// Returns the config text to store; the second argument is the earlier text that a sent mask
// refers back to. With a stored sealed text S, sending the mask gives S back unchanged, sending
// "abc" gives "abc" newly sealed, and leaving the secret out or null writes the config without
// carrying S over.
Result<std::string> Service::sealTriggerConfig(const Json& config, const std::string& stored) const {
  Json out = config;
  auto it = out.find("secret");
  if (it == out.end() || it->is_null()) return mustJSON(out);
  // Written as a secret variable is: its text, sealed like any other. A
  // value of another kind would be stored as sent: refused.
  if (IsSecretVariable(*it)) *it = Json((*it)["value"]);
  // An object form has been replaced by its inner value by now, so this also refuses one whose
  // inner value is a number or another object.
  if (!it->is_string()) return Fail(invalidTrigger("trigger_config.secret 必须是文本"));
  if (it->get<std::string>() == kMaskedSecret) {
    Json before = readObject(stored);
    // The lookup is made only on an object, since the earlier text may be empty or unreadable and
    // then reads as null. Each branch below repeats the test before it touches the iterator.
    auto kept = before.is_object() ? before.find("secret") : before.end();
    // A sealed text is kept as it is; one of the earlier object form,
    // stored as sent, is sealed now. Any other value is dropped.
    if (before.is_object() && kept != before.end() && kept->is_string()) {
      *it = *kept;
    } else if (auto plain = before.is_object() && kept != before.end() && IsSecretVariable(*kept)
                                ? OpenStoredSecret(*kept, options_.master_key)
                                : std::nullopt) {
      auto sealed = crypto::EncryptSecret(*plain, options_.master_key);
      if (!sealed) return Fail(ierr::NewInternalServerError("webhook secret 加密失败", {sealed.error()}));
      *it = std::move(*sealed);
    } else {
      // On Create there is no earlier text for a mask to refer to. Dropping the member keeps the
      // placeholder itself from being sealed as the secret.
      out.erase(it);
    }
    return mustJSON(out);
  }
  auto sealed = crypto::EncryptSecret(it->get<std::string>(), options_.master_key);
  if (!sealed) return Fail(ierr::NewInternalServerError("webhook secret 加密失败", {sealed.error()}));
  *it = std::move(*sealed);
  return mustJSON(out);
}

// Every failure, from an unreadable config to a text that does not decrypt, gives an empty result.
// RunWebhook refuses the call on that and does not take it to mean that no secret is needed.
std::string Service::webhookSecretOf(const std::string& trigger_config_json) const {
  Json config = readObject(trigger_config_json);
  if (!config.is_object()) return "";
  auto it = config.find("secret");
  if (it == config.end()) return "";
  // A value that does not decrypt is no secret at all; one of the earlier
  // object form is its text.
  std::optional<std::string> plain;
  if (it->is_string()) {
    if (auto opened = crypto::DecryptSecret(it->get<std::string>(), options_.master_key)) plain = std::move(*opened);
  } else if (IsSecretVariable(*it)) {
    plain = OpenStoredSecret(*it, options_.master_key);
  }
  if (!plain) return "";
  // Only the stored side is trimmed: a secret saved as " abc " is compared as "abc", and a caller
  // sending the spaces too is refused because the lengths differ.
  return std::string(text::TrimSpace(*plain));
}

Result<Definition> Service::Create(const ctx::Context& c, const std::string& user_id,
                                   const CreateWorkflowRequest& req) const {
  if (req.Name.empty()) return Fail(coded("INVALID_REQUEST", 400, "name 不能为空"));
  // Gives the clear answer early but reserves nothing; the insert further down still has to handle
  // a name taken in between.
  VT_TRY(auto same, store_.CountByName(c, req.Name));
  if (same > 0) return Fail(coded("DUPLICATE_NAME", 409, "工作流名称已存在"));
  Definition rec;
  {
    const std::string text = mustJSON(req.Definition);
    auto spec = ParseDefinition(text);
    if (!spec) return Fail(invalidDefinition(ErrorText(spec.error())));
    // Validation runs on the definition as sent, before its header values are sealed, so an
    // invalid one is refused before any encryption.
    if (auto st = spec->Validate(registry_.get()); !st) return Fail(invalidDefinition(ErrorText(st.error())));
  }
  VT_TRY(auto sealed, SealHeaders(req.Definition, "", options_.master_key));
  rec.DefinitionJSON = mustJSON(sealed);
  rec.ID = util::NewUUID();
  rec.Name = req.Name;
  rec.Description = req.Description;
  rec.Version = 1;
  rec.Status = kDraft;
  // Anything that is not an object, null included, is stored as an empty config.
  VT_TRY(rec.TriggerConfigJSON, sealTriggerConfig(req.TriggerConfig.is_object() ? req.TriggerConfig : Json::object(), ""));
  VT_TRY(auto globals, SealGlobals(req.GlobalVars, "", options_.master_key));
  rec.GlobalVarsJSON = mustJSON(globals);
  rec.CreatedBy = user_id;
  // An empty value here would make Update take the creator for the sender, so an unknown sender is
  // recorded with the mixed marker.
  rec.SecretsBy = user_id.empty() ? kMixedSenders : user_id;
  if (auto st = store_.InsertDefinition(c, rec); !st) {
    // Two requests for one name can both pass the count above; the one refused by the key gets the
    // same answer as if the count had caught it.
    if (repository::IsDuplicateKey(st.error())) return Fail(coded("DUPLICATE_NAME", 409, "工作流名称已存在"));
    return Fail(st.error());
  }
  return MaskSecret(std::move(rec));
}

// Works out which stored secrets may stay, then applies what was sent, then decides whose the
// secrets now are, collecting changed columns for one conditional write. The order matters: the
// tests for moved addresses and new readers compare the request with the stored definition and
// globals, so they must run before rec is overwritten.
Result<Definition> Service::Update(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                   const UpdateWorkflowRequest& req) const {
  VT_TRY(auto rec, load(c, id));
  if (rec.Status != kDraft) return Fail(invalidState("仅草稿状态可修改，请先取消发布"));
  const std::string read_status = rec.Status;
  const int64_t read_version = rec.Version;
  // Header values of the earlier object form are sealed with this change,
  // as kept ones.
  const std::string read_definition = rec.DefinitionJSON;
  // The text as read is kept beside the result, so an update that sends no definition can still
  // see that sealing changed it and write the column.
  VT_TRY(rec.DefinitionJSON, SealLegacyHeaders(rec.DefinitionJSON, options_.master_key));
  // The stored secrets are their sender's (the creator's on rows from
  // before senders were kept).
  const std::string sender = rec.SecretsBy.empty() ? rec.CreatedBy : rec.SecretsBy;
  // Taken after the earlier header form has been sealed, so those values count as kept ones and
  // not as the editor's own.
  const std::set<std::string> sealed_before = SealedValues(rec.DefinitionJSON, rec.GlobalVarsJSON);
  // Only what the request changes is written, on the version read.
  db::ColumnValues columns;
  // A changed address takes no kept secret along: the secret variables go
  // unless this request sends them again.
  bool moved = false;
  // New globals that an address template reads move it as well: the
  // headers of such nodes go too.
  Json stored_doc;
  // Needed only when no definition is sent. If the stored text cannot be parsed, the document
  // stays null and is passed on as that.
  if (!req.Definition.is_object()) {
    if (auto d = json::ParseExact(rec.DefinitionJSON)) stored_doc = std::move(*d);
  }
  // The global variables are judged against the definition that will be in force after this
  // update, sent or stored.
  const Json& next_doc = req.Definition.is_object() ? req.Definition : stored_doc;
  const bool globals_moved = GlobalsMoveAddresses(req.GlobalVars, rec.GlobalVarsJSON, next_doc);
  // Another's node that can read a secret, or another's variables that such
  // a node renders, take no kept secret either: the header values and the
  // secret variables go unless sent again.
  const bool reads_anew =
      (user_id.empty() || user_id != sender) &&
      ((req.Definition.is_object() && ReadsSecretsAnew(req.Definition, rec.DefinitionJSON, rec.GlobalVarsJSON)) ||
       GlobalsReachSecretReaders(req.GlobalVars, rec.GlobalVarsJSON, next_doc));
  // When both conditions hold, the drop made for reads_anew is the one that applies, since it is
  // tested first.
  const std::string kept_headers = reads_anew      ? DropHeaders(rec.DefinitionJSON, false)
                                   : globals_moved ? DropHeaders(rec.DefinitionJSON, true)
                                                   : rec.DefinitionJSON;
  moved = reads_anew;
  if (req.Definition.is_object()) {
    // Compares with the stored definition, so it has to come before rec.DefinitionJSON is replaced
    // below.
    moved = moved || SendsElsewhere(req.Definition, rec.DefinitionJSON);
    const std::string text = mustJSON(req.Definition);
    auto spec = ParseDefinition(text);
    if (!spec) return Fail(invalidDefinition(ErrorText(spec.error())));
    if (auto st = spec->Validate(registry_.get()); !st) return Fail(invalidDefinition(ErrorText(st.error())));
    // The reduced text, not the stored one, is given as the source of kept values, so headers
    // dropped above are not offered again.
    VT_TRY(auto sealed, SealHeaders(req.Definition, kept_headers, options_.master_key));
    rec.DefinitionJSON = mustJSON(sealed);
    columns.emplace_back("definition_json", rec.DefinitionJSON);
  } else if (kept_headers != read_definition) {
    rec.DefinitionJSON = kept_headers;
    columns.emplace_back("definition_json", rec.DefinitionJSON);
  }
  moved = moved || globals_moved;
  // An empty description means that none was sent, so the stored one stays.
  if (!req.Description.empty()) {
    rec.Description = req.Description;
    columns.emplace_back("description", rec.Description);
  }
  if (req.TriggerConfig.is_object()) {
    VT_TRY(rec.TriggerConfigJSON, sealTriggerConfig(req.TriggerConfig, rec.TriggerConfigJSON));
    columns.emplace_back("trigger_config_json", rec.TriggerConfigJSON);
  }
  if (req.GlobalVars.is_object()) {
    // The last argument says whether stored secrets may be kept. It is false once an address moved
    // or another user's change could read them.
    VT_TRY(auto globals, SealGlobals(req.GlobalVars, rec.GlobalVarsJSON, options_.master_key, !moved));
    rec.GlobalVarsJSON = mustJSON(globals);
    columns.emplace_back("global_vars_json", rec.GlobalVarsJSON);
  } else if (moved) {
    // With no globals sent, the stored secret variables still have to go. The column is written
    // only if dropping them changed the text.
    if (std::string kept = DropSecretGlobals(rec.GlobalVarsJSON); kept != rec.GlobalVarsJSON) {
      rec.GlobalVarsJSON = std::move(kept);
      columns.emplace_back("global_vars_json", rec.GlobalVarsJSON);
    }
  }
  {
    // Secrets sealed here are the editor's; beside kept ones of another's
    // they are no one user's.
    bool fresh = false, kept = false;
    // Sorts the sealed values now in place into old and new ones. With {A, B} before and {A, C}
    // after, A sets kept and C sets fresh. An update that only removes secrets sets no fresh and
    // leaves the sender as it was.
    for (const std::string& v : SealedValues(rec.DefinitionJSON, rec.GlobalVarsJSON))
      (sealed_before.contains(v) ? kept : fresh) = true;
    if (fresh) {
      // If the sender replaces some of their own secrets, they stay the sender. If another user
      // adds C beside the kept A, the marker for mixed senders is stored; if that user replaced
      // all of them, they become the sender.
      const std::string by = user_id.empty() || (kept && user_id != sender) ? kMixedSenders : user_id;
      if (by != rec.SecretsBy) {
        rec.SecretsBy = by;
        columns.emplace_back("secrets_by", rec.SecretsBy);
      }
    }
  }
  // Raised even if nothing else changed, so any other request still holding the version read
  // before fails its own conditional write.
  rec.Version += 1;
  columns.emplace_back("version", rec.Version);
  VT_TRY(auto n, store_.UpdateDefinitionIf(c, id, columns, read_status, read_version));
  // No row matched, so the current row tells why: load answers not found if it is gone, a status
  // other than draft is named as such, and what remains is another edit that raised the version.
  if (n == 0) {
    VT_TRY(auto now, load(c, id));
    if (now.Status != kDraft) return Fail(invalidState("仅草稿状态可修改，请先取消发布"));
    return Fail(changedMeanwhile());
  }
  // The row as stored now (updated_at included).
  VT_TRY(auto now, load(c, id));
  return MaskSecret(std::move(now));
}

Status Service::Delete(const ctx::Context& c, const std::string& id) const {
  VT_TRY(auto rec, load(c, id));
  if (rec.Status != kDraft) return Fail(invalidState("仅草稿状态可删除，请先取消发布"));
  VT_TRY(auto n, store_.DeleteDraft(c, id));
  if (n == 0) {
    // Gone or published meanwhile.
    VT_TRY(auto now, load(c, id));
    (void)now;
    // Reached only while the row still exists, since load has already answered for a missing one.
    return Fail(invalidState("仅草稿状态可删除，请先取消发布"));
  }
  // Comes after the row is deleted, so a refused delete leaves the scheduler untouched.
  cron_->Unregister(id);
  return {};
}

// Publishing twice succeeds without checking or registering again. Otherwise the stored text is
// validated once more, and the rules that depend on the trigger type, which Create and Update do
// not apply, are checked here.
Status Service::Publish(const ctx::Context& c, const std::string& id) const {
  VT_TRY(auto rec, load(c, id));
  if (rec.Status == kPublished) return {};
  auto spec = ParseDefinition(rec.DefinitionJSON);
  if (!spec) return Fail(invalidDefinition(ErrorText(spec.error())));
  if (auto st = spec->Validate(registry_.get()); !st) return Fail(invalidDefinition(ErrorText(st.error())));
  auto trigger = ParseTriggerConfig(rec.TriggerConfigJSON);
  if (!trigger) return Fail(invalidTrigger(ErrorText(trigger.error())));
  // One list is enough: a filter with object types and no action names passes, as does the
  // reverse.
  if (trigger->Type == "event" &&
      (!trigger->Filters || (trigger->Filters->ObjectTypes.empty() && trigger->Filters->ActionNames.empty())))
    return Fail(invalidTrigger("事件工作流必须配置 filters，否则将匹配全部事件"));
  if (trigger->Type == "webhook") {
    for (const auto& node : spec->Nodes) {
      if (node.Type == kNodeCallAPI) {
        const std::string url = ConfigString(node.Config, "url");
        // The text test is deliberately broad: a url such as "{{.a}}/x.trigger" is refused because
        // both parts occur, even though they are unrelated. TriggerReadIn then adds the references
        // it finds itself.
        const bool reads_trigger = url.find("{{") != std::string::npos && url.find(".trigger") != std::string::npos;
        if (reads_trigger || !TriggerReadIn(url).empty())
          return Fail(invalidDefinition(
              "webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"));
      }
      if (node.Type == kNodeExecuteCaldrinAction)
        return Fail(invalidDefinition(
            "webhook 触发的工作流不能包含 execute_caldrin_action 写动作节点（公开端点无鉴权，禁止承载写入；如需写动作请改用 "
            "manual/cron 触发并配置 secret）"));
    }
  }
  const std::string read_status = rec.Status;
  rec.Status = kPublished;
  // The condition includes the version, so the definition that goes live is the one just checked.
  // An Update in between raises the version, no row matches and the caller gets a conflict.
  VT_TRY(auto n, store_.UpdateDefinitionIf(c, id, {{"status", rec.Status}}, read_status, rec.Version));
  if (n == 0) {
    VT_TRY(auto now, load(c, id));
    // Another request published it first, which is the result asked for, so this counts as success
    // and leaves the registration to that request.
    if (now.Status == kPublished) return {};
    return Fail(changedMeanwhile());
  }
  // The row is already published at this point, so a failed registration is logged and does not
  // undo it.
  if (auto st = cron_->Register(&rec); !st)
    logger_.Warn(c, "发布时 cron 注册失败", {{"workflow_id", id}, {"error", ErrorText(st.error())}});
  return {};
}

Status Service::Unpublish(const ctx::Context& c, const std::string& id) const {
  VT_TRY(auto rec, load(c, id));
  (void)rec;
  // Sets draft whatever the status was, without the version test Publish uses. The scheduler is
  // told afterwards; a fire that slips in between is stopped by the status check in runScheduled.
  VT_TRY(auto n, store_.SetDefinitionStatus(c, id, kDraft));
  if (n == 0) return Fail(notFound());
  cron_->Unregister(id);
  return {};
}

Result<ExecutionResult> Service::Run(const ctx::Context& c, const std::string& workflow_id, const Viewer& v,
                                     const Json& params) const {
  VT_TRY(auto def, loadFor(c, workflow_id, v));
  // Drafts may run, for their creator or an admin, which allows a trial before publishing. An
  // archived workflow is refused even to them.
  if (def.Status == "archived") return Fail(invalidState("工作流已归档，无法运行"));
  return runWorkflow(c, def, "manual", params, v.user_id);
}

// Webhook and scheduled runs have no signed-in user, so the context gets the service token, and
// the callers add the creator's id. The token is set even when it is empty.
ctx::Context Service::asCreator(const ctx::Context& c) const {
  std::string token = options_.service_token ? options_.service_token() : std::string();
  return c.WithValue(std::string(oag::TokenCtxKey), std::move(token));
}

Result<ExecutionResult> Service::RunWebhook(const ctx::Context& c, const std::string& name, const std::string& secret,
                                            const Json& body) const {
  VT_TRY(auto published, store_.ListPublished(c));
  const Definition* match = nullptr;
  for (const auto& def : published) {
    auto trigger = ParseTriggerConfig(def.TriggerConfigJSON);
    // The first published workflow with this path is taken and the search ends. If two share a
    // path, only the secret of the first is compared.
    if (trigger && trigger->isWebhookTrigger() && trigger->Path == name) {
      match = &def;
      break;
    }
  }
  if (!match) return Fail(coded("NOT_FOUND", 404, "未找到匹配的 webhook 工作流"));
  // A matched workflow without a usable secret is refused like a wrong secret, so a webhook cannot
  // run until one is configured.
  const std::string expected = webhookSecretOf(match->TriggerConfigJSON);
  // Same length, then every byte compared whatever differs first.
  if (expected.empty() || !sameBytes(secret, expected))
    return Fail(coded("UNAUTHORIZED", 401, "webhook secret 校验失败"));
  const ctx::Context run = asCreator(c).WithValue(std::string(ctx::kUserID), match->CreatedBy);
  return runWorkflow(run, *match, "webhook", body, match->CreatedBy);
}

// Nobody waits for the result of a scheduled start, so every failure ends in the log. The kind is
// both the start of the message and the trigger type recorded with the run.
void Service::runScheduled(const ctx::Context& c, const std::string& kind, const std::string& workflow_id,
                           const Json& trigger_data) const {
  auto def = load(c, workflow_id);
  if (!def) {
    logger_.Warn(c, kind + " 触发的工作流不存在", {{"workflow_id", workflow_id}, {"error", ErrorText(def.error())}});
    return;
  }
  // A fire or an event that raced an unpublish starts nothing.
  if (def->Status != kPublished) {
    logger_.Warn(c, kind + " 触发的工作流已不是发布状态，跳过", {{"workflow_id", workflow_id}, {"status", def->Status}});
    return;
  }
  const ctx::Context run = asCreator(c).WithValue(std::string(ctx::kUserID), def->CreatedBy);
  auto res = runWorkflow(run, *def, kind, trigger_data, def->CreatedBy);
  if (!res)
    logger_.Error(c, kind + " 触发工作流执行失败", {{"workflow_id", workflow_id}, {"error", ErrorText(res.error())}});
}

void Service::RunCron(const ctx::Context& c, const std::string& workflow_id, const Json& trigger_data) const {
  runScheduled(c, "cron", workflow_id, trigger_data);
}

void Service::RunEvent(const ctx::Context& c, const std::string& workflow_id, const Json& trigger_data) const {
  runScheduled(c, "event", workflow_id, trigger_data);
}

// Prepares the plan and the opened secrets, runs the engine, redacts, then stores and answers.
// Failures before the engine starts are returned as errors; a failure of the workflow itself is a
// normal result that carries its status and message.
Result<ExecutionResult> Service::runWorkflow(const ctx::Context& c, const Definition& def,
                                             const std::string& trigger_type, const Json& trigger_data,
                                             const std::string& user_id) const {
  // What depends on the stored text alone is made once per text.
  auto planned = specs_.Plan(def.DefinitionJSON, *registry_);
  // A failure here is a text that could not be read; plan->invalid below is one that was read but
  // broke a rule. Each has its own message.
  if (!planned) return Fail(invalidDefinition("工作流定义解析失败: " + ErrorText(planned.error())));
  const std::shared_ptr<const RunPlan> plan = std::move(*planned);
  if (plan->invalid) return Fail(invalidDefinition("工作流定义校验失败: " + ErrorText(plan->invalid)));
  // Points into the plan, which the shared pointer above keeps alive for the whole run.
  const WorkflowSpec* spec = plan->spec.get();
  // The run's own copy holds the opened secrets; the records keep them masked.
  std::optional<WorkflowSpec> opened_copy;
  // The plan is const and shared, so opened header values go into a private copy. Without headers
  // to open, the copy is saved and the plan's spec is used directly.
  if (plan->opens_headers) {
    opened_copy = *spec;
    OpenHeaders(*opened_copy, options_.master_key);
  }
  const WorkflowSpec& opened = opened_copy ? *opened_copy : *spec;

  // The stored global variables; the trigger data stays under "trigger".
  const Json stored_globals = readObject(def.GlobalVarsJSON);
  Json globals = OpenGlobals(stored_globals, options_.master_key);
  // The plain secrets of headers and variables in one list, used to redact the error text, the
  // node errors and the outputs after the run.
  const std::vector<std::string> secrets = OpenedSecrets(opened, stored_globals, options_.master_key);
  if (!globals.is_object()) globals = Json::object();

  // The execution's id, then one per node record.
  std::vector<std::string> ids = util::NewUUIDs(1 + spec->Nodes.size());
  model::WorkflowExecution exec;
  exec.ID = std::move(ids[0]);
  exec.WorkflowID = def.ID;
  exec.WorkflowVersion = def.Version;
  exec.TriggerType = trigger_type;
  exec.TriggerDataJSON = mustJSON(trigger_data);
  exec.Status = "running";
  exec.StartedAt = text::Now();
  exec.UserID = user_id;
  exec.Owner = owner_;
  // A short manual run whose nodes wait on nothing outside ends within
  // this call at once: it is written once, at its end, with its nodes (a
  // stop half way leaves no record of it). Any other run is stored
  // "running" first, so that it can be seen, cancelled and closed after a
  // stop while it runs.
  const bool at_end =
      trigger_type == "manual" && spec->Nodes.size() <= kMaxNodesRecordedAtEnd && plan->local_nodes_only;
  if (at_end) {
    // The row is written only after the run, so its creation time is taken here, before the nodes
    // start.
    exec.CreatedAt = db::detail::NowForWrite();
  } else {
    VT_CHECK(store_.InsertExecution(c, exec));
  }

  ExecutionContext ec;
  ec.ExecutionID = exec.ID;
  ec.WorkflowID = def.ID;
  ec.WorkflowName = def.Name;
  ec.WorkflowVersion = def.Version;
  ec.TriggerType = trigger_type;
  ec.TriggerData = trigger_data;
  ec.GlobalVars = std::move(globals);
  ec.Status = "running";
  ec.StartedAt = *exec.StartedAt;
  ec.UserID = user_id;
  ec.Secrets = secrets;
  // The run and its records are finished even when the caller has gone
  // away: a request that ends stops no node half way.
  const ctx::Context keep = c.WithoutCancel();
  Status ran = plan->graph ? engine_->Execute(keep, opened, *plan->graph, ec) : engine_->Execute(keep, opened, ec);
  // A failed run does not return here: its error becomes text in the record and in the answer, so
  // the node records below are still written.
  const std::string error_message = ran ? std::string() : Redact(ErrorText(ran.error()), secrets);
  // What the run records and answers holds no secret.
  if (!secrets.empty()) {
    // Must come before the node records, the summary and the answer are built, since all of them
    // read these states. The output is behind a shared pointer, so a copy is redacted and swapped
    // in and the original is left alone.
    for (auto& [id, st] : ec.NodeStates) {
      st.Error = Redact(std::move(st.Error), secrets);
      if (!st.Output) continue;
      auto out = std::make_shared<NodeOutput>(*st.Output);
      out->Error = Redact(std::move(out->Error), secrets);
      Redact(out->Data, secrets);
      st.Output = std::move(out);
    }
  }

  std::vector<model::WorkflowNodeExecution> nodes;
  nodes.reserve(spec->Nodes.size());
  // Goes by the definition and not by the states, so a node the engine never reached gets a record
  // too, with its status and times left at their defaults.
  for (size_t i = 0; i < spec->Nodes.size(); ++i) {
    const NodeSpec& node = spec->Nodes[i];
    model::WorkflowNodeExecution n;
    n.ID = std::move(ids[i + 1]);
    n.ExecutionID = exec.ID;
    n.NodeID = node.ID;
    n.NodeType = node.Type;
    // The plan's configs are parallel to spec->Nodes by index. They are used instead of the opened
    // copy, which holds plain secrets.
    n.NodeConfigJSON = plan->node_configs[i];
    if (auto it = ec.NodeStates.find(node.ID); it != ec.NodeStates.end()) {
      const NodeState& st = it->second;
      n.Status = st.Status;
      n.ErrorMessage = st.Error;
      n.RetryCount = st.RetryCount;
      n.StartedAt = st.StartedAt;
      n.CompletedAt = st.CompletedAt;
      n.DurationMS = st.DurationMS;
      if (st.Output) n.OutputJSON = mustJSON(st.Output->Data);
    }
    nodes.push_back(std::move(n));
  }

  model::WorkflowExecution done = exec;
  done.Status = ec.Status;
  done.CompletedAt = text::Now();
  done.DurationMS = ec.DurationMS;
  done.ErrorMessage = error_message;
  done.ResultJSON = ExecutionSummaryText(ec);
  auto finished = at_end ? store_.RecordRun(keep, nodes, done) : store_.FinishRun(keep, nodes, done);
  // Nothing about this run has been stored, so an answer would carry an execution id that leads
  // nowhere; the call fails instead. A run stored as "running" at its start still gets its answer
  // below.
  if (!finished && at_end) {
    logger_.Error(keep, "执行记录写入失败", {{"execution_id", exec.ID}, {"error", ErrorText(finished.error())}});
    return Fail(finished.error());
  }
  if (!finished) {
    logger_.Error(keep, "执行记录更新失败", {{"execution_id", exec.ID}, {"error", ErrorText(finished.error())}});
    // The end could not be recorded; a cancel that came first still shows.
    if (auto now = store_.ExecutionStatus(keep, exec.ID); now && *now == "cancelled") ec.Status = "cancelled";
  } else {
    // The run's end is recorded even though its node records failed, so this is logged and the
    // result is answered as usual.
    if (finished->nodes_error)
      logger_.Error(keep, "节点执行记录持久化失败",
                    {{"execution_id", exec.ID}, {"error", ErrorText(finished->nodes_error)}});
    // The row was no longer "running", as after a CancelExecution during the run. The answer then
    // says "cancelled" to agree with the stored row, even if the engine finished every node.
    if (!finished->updated) {
      logger_.Warn(keep, "执行终态回写被跳过（状态已非 running，可能已被取消）", {{"execution_id", exec.ID}});
      ec.Status = "cancelled";
    }
  }
  return buildExecutionResult(ec, error_message);
}

Result<Listing<model::WorkflowExecution>> Service::ListExecutions(const ctx::Context& c,
                                                                  const std::string& workflow_id, int64_t page,
                                                                  int64_t page_size, const Viewer& v) const {
  const Page p = bounded(page, page_size);
  Listing<model::WorkflowExecution> out;
  VT_TRY(out.Total, store_.CountExecutions(c, workflow_id, v));
  VT_TRY(out.Items, store_.ListExecutions(c, workflow_id, v, p));
  return out;
}

Result<ExecutionDetail> Service::GetExecution(const ctx::Context& c, const std::string& id, const Viewer& v) const {
  VT_TRY(auto exec, store_.GetExecution(c, id, v));
  if (!exec) return Fail(coded("NOT_FOUND", 404, "执行记录不存在"));
  ExecutionDetail d;
  d.Execution = std::move(*exec);
  // The nodes are read by run id alone, without the viewer, so the lookup of the execution above
  // has to succeed first.
  VT_TRY(d.Nodes, store_.NodesOf(c, id));
  // Records written before header values were masked are masked here.
  for (auto& n : d.Nodes) {
    Json config = readObject(n.NodeConfigJSON);
    if (config.is_object()) n.NodeConfigJSON = mustJSON(MaskNodeConfig(n.NodeType, config));
  }
  return d;
}

Status Service::CancelExecution(const ctx::Context& c, const std::string& id, const Viewer& v) const {
  // Changes the record and does not reach into the engine; runWorkflow learns of it when it tries
  // to write the end of the run.
  VT_TRY(auto n, store_.Cancel(c, id, v));
  // No row changed covers an unknown id as well as a finished run, and both get this one answer.
  if (n == 0) return Fail(invalidState("仅待执行/执行中的记录可取消"));
  return {};
}

Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before) const {
  VT_TRY(auto n, store_.FailInterrupted(c, kInterruptedMessage, before));
  if (n > 0) logger_.Warn(c, "启动时关闭上次进程遗留的未完成工作流执行", {{"count", n}});
  return n;
}

Result<int64_t> Service::CloseRunsOfGoneProcesses(const ctx::Context& c, const instance::Registry& registry) const {
  // Selects by owner, which runWorkflow puts on each run's row, so unfinished runs of processes
  // still alive are not closed with those of the gone ones.
  VT_TRY(auto gone, registry.GoneOwners(c, "owner", "created_at"));
  VT_TRY(auto n, store_.FailInterrupted(c, kInterruptedMessage, gone));
  if (n > 0) logger_.Warn(c, "已关闭已停止进程遗留的未完成工作流执行", {{"count", n}});
  return n;
}

}  // namespace vantri::ostrel::workflow
