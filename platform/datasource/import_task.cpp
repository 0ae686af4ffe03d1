/*
 * Turns a queued task into one metadata import: the payload text is decoded and checked, then the
 * service is called and its summary becomes the task's result. Progress is reported at 0.1 once
 * the payload has passed and at 1 after the import succeeded, so a failed import stays at 0.1.
 */
#include "platform/datasource/import_task.h"

#include "platform/ierr/ierr.h"

namespace vantri::datasource {

namespace {

struct importPayload {
  uint64_t data_source_id = 0;
  bool ai_generate = false;
  bool prune_stale = true;
};

Result<importPayload> decodePayload(const std::string& text) {
  importPayload p;
  // Empty text is accepted and gives the defaults, so data_source_id is then 0.
  if (text.empty()) return p;
  VT_TRY(auto j, json::Parse(text));
  if (!j.is_object()) return Fail(NewError("payload is not a JSON object"));
  if (auto it = j.find("data_source_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return Fail(NewError("data_source_id: not a non-negative whole number"));
    p.data_source_id = it->get<uint64_t>();
  }
  // A missing or null key leaves the default in place; a string such as "no" is an error, not
  // false.
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Fail(NewError(std::string(key) + ": not a boolean"));
    out = it->get<bool>();
    return {};
  };
  VT_CHECK(flag("ai_generate", p.ai_generate));
  VT_CHECK(flag("prune_stale", p.prune_stale));
  return p;
}

}  // namespace

task::Runner ImportMetadataTaskRunner(std::shared_ptr<MetadataGenerationService> metadata) {
  return [metadata](const ctx::Context& ctx, const task::Task& t,
                    const task::ReportFunc& report) -> Result<std::optional<Json>> {
    auto p = decodePayload(t.Payload);
    if (!p) return Fail(ierr::New(ierr::ErrInvalidRequest, "import_metadata payload 非法: " + ErrorText(p.error())));
    report(0.1, "开始导入元数据");
    // The false is regenerate_all: a task import fills in texts that are missing and keeps the
    // stored ones.
    VT_TRY(auto summary, metadata->GenerateMetadataFromDataSource(ctx, p->data_source_id, false, p->ai_generate,
                                                                  p->prune_stale));
    report(1, "元数据导入完成");
    return std::optional<Json>(std::move(summary));
  };
}

}  // namespace vantri::datasource
