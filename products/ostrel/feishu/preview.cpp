// Owned by h-fprev: streaming previews on card entities and progress cards.
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/rich_card.h"

namespace vantri::ostrel::feishu {

// Stubs.
Result<core::PreviewHandle> Platform::SendPreviewStart(const ctx::Context&, const core::ReplyContext&,
                                                       const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::UpdateMessage(const ctx::Context&, const core::PreviewHandle&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::UpdateMessageWithStatusFooter(const ctx::Context&, const core::PreviewHandle&, const std::string&,
                                               const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::StreamRichCardText(const ctx::Context&, const core::PreviewHandle&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

void Platform::SetPreviewStatus(const core::PreviewHandle&, const core::CardStatus&) {}

Status Platform::DeletePreviewMessage(const ctx::Context&, const core::PreviewHandle&) {
  return Fail(core::ErrNotSupported);
}

std::string Platform::BuildRichCard(const core::CardStatus& status, const std::string&,
                                    const std::vector<core::ToolStep>& steps, const std::string& markdown,
                                    bool streaming, const std::string& status_footer) {
  return buildRichCard(status, steps, markdown, streaming, status_footer);
}

Result<std::string> Platform::createCardEntity(const ctx::Context&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::updateCardEntity(const ctx::Context&, const core::PreviewHandle&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::patchCardMessage(const ctx::Context&, const std::string&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

}  // namespace vantri::ostrel::feishu
