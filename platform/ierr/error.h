// Errors as values: a chain of immutable nodes shared by pointer.
//
//   Result<T> is std::expected<T, Error>; Status is Result<void>.
//   Is(err, target) walks the chain comparing nodes by identity;
//   As<T>(err) finds the first node of type T in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantri {

class ErrorNode;
using Error = std::shared_ptr<const ErrorNode>;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's own text, including the text of what it wraps where its
  // format says so.
  virtual std::string Error() const = 0;
  // The wrapped error, or null.
  virtual const vantri::Error& Unwrap() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A plain error with a fixed text and no cause.
Error NewError(std::string text);
// An error with the given full text that keeps `cause` reachable through
// Unwrap(). Use it for formats such as "failed to get user: %w", where the
// caller has already put the cause's text into `text`.
Error WrapText(std::string text, Error cause);
// prefix + cause->Error(), with the cause attached: the common "...: %w".
Error Wrap(std::string_view prefix, Error cause);

// True when target is err or any error that err wraps (by identity).
bool Is(const Error& err, const Error& target);

// The first node of the chain whose dynamic type is T, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  for (const Error* e = &err; *e; e = &(*e)->Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const T>(*e)) return p;
  }
  return nullptr;
}

// The text of an error, or "<nil>" for none.
std::string ErrorText(const Error& err);

// Unexpected-value helper: `return Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace vantri

#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)

// VT_TRY(auto x, Expr()); declares x from a Result or returns its error.
#define VT_TRY(decl, expr)                                        \
  auto VT_CONCAT(vt_try_, __LINE__) = (expr);                     \
  if (!VT_CONCAT(vt_try_, __LINE__))                              \
    return ::std::unexpected(VT_CONCAT(vt_try_, __LINE__).error()); \
  decl = std::move(*VT_CONCAT(vt_try_, __LINE__))

// VT_CHECK(Expr()); returns the error of a failed Status or Result.
#define VT_CHECK(expr)                                                    \
  do {                                                                    \
    auto vt_check_ = (expr);                                              \
    if (!vt_check_) return ::std::unexpected(std::move(vt_check_).error()); \
  } while (0)
