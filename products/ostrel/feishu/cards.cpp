// Owned by h-fout: card rendering, ReplyCard, SendCard, RefreshCard.
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

// Stubs.
Status Platform::ReplyCard(const ctx::Context&, const core::ReplyContext&, const core::Card&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::SendCard(const ctx::Context&, const core::ReplyContext&, const core::Card&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::RefreshCard(const ctx::Context&, const std::string&, const core::Card&) {
  return Fail(core::ErrNotSupported);
}

Json renderCardMap(const core::Card*, const std::string&) { return Json::object(); }

std::string renderCard(const core::Card* card, const std::string& session_key) {
  return renderCardMap(card, session_key).dump();
}

}  // namespace vantri::ostrel::feishu
