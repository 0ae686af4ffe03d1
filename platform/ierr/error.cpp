/*
 * Builds text errors that each own a message and a pointer to their cause, so that a lookup can
 * follow the causes until it meets a null one.
 */
#include "platform/ierr/error.h"

namespace vantri {
namespace {

class TextError final : public ErrorNode {
 public:
  TextError(std::string text, vantri::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  const vantri::Error& Unwrap() const override { return cause_; }

 private:
  std::string text_;
  vantri::Error cause_;
};

}  // namespace

const Error& ErrorNode::Unwrap() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const vantri::Error none;
  return none;
}

Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text), nullptr); }

Error WrapText(std::string text, Error cause) {
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  // Reads the cause before it is moved from below; a null cause adds "<nil>".
  text += ErrorText(cause);
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; *e; e = &(*e)->Unwrap()) {
    if (*e == target) return true;
  }
  // The loop never compares a null node, so two null errors are matched here.
  return !err && !target;
}

std::string ErrorText(const Error& err) { return err ? err->Error() : std::string("<nil>"); }

}  // namespace vantri
