// Selection expressions: one condition on one top-level field of a flat
// record (a JSON object), as the linked views store, apply and pass on
// their filters.
//
//   std::vector<selection::SelectionExpr> exprs{{.Field = "amount", .Op = "gt", .Value = 1000},
//                                              {.Field = "tags", .Op = "contains", .Value = "vip"}};
//   VT_TRY(auto kept, selection::FilterMapList(records, exprs));   // pointers into `records`
//
// Equality is asymmetric: a text first operand equals a number or boolean
// second operand with the same text form ("5" == 5), a number first operand
// never equals a text. Record values are JSON values: a point in time is its
// RFC 3339 text, and two of them are equal and ordered by their instants
// (nanoseconds), whatever their offsets; other texts compare as bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"

namespace vantri::brennic::selection {

struct SelectionExpr {
  std::string Field{};
  std::string Op{};
  // The operand of the single-value operators; absent: none.
  std::optional<Json> Value{};
  // The operands of "in", "not_in" and "between".
  std::vector<Json> Values{};
};
// {"field","op","value"?,"values"?}: value left out when absent, values
// when empty.
Json ToJson(const SelectionExpr& e);
// A member of the wrong type is 400 INVALID_REQUEST "invalid JSON body: ...".
Result<SelectionExpr> SelectionExprFromJson(const Json& v);
Result<std::vector<SelectionExpr>> SelectionExprsFromJson(const Json& v);

// The first invalid expression: its index (from 0), field, op and reason.
// Message: "SelectionExpr 校验失败[第 <index+1> 条] field=<field> op=<op>：<reason>".
class ValidationError final : public ErrorNode {
 public:
  ValidationError(int index, std::string field, std::string op, std::string reason)
      : Index(index), Field(std::move(field)), Op(std::move(op)), Reason(std::move(reason)) {}
  int Index;
  std::string Field, Op, Reason;
  std::string Error() const override;
};

// How the linked views report a failed validation (the validation error's
// message as detail, the error itself as cause).
inline const ierr::QErr ErrSelectionInvalid = ierr::detail::Predefined("BRENNIC_SELECTION_INVALID", 400, "选择表达式非法");

// No error, or the ValidationError of the first invalid expression.
Status ValidateSelectionExprs(const std::vector<SelectionExpr>& exprs);

// The records (in order) that match every expression; the validation error
// when the list does not validate. The result points into `records`.
Result<std::vector<const Json*>> FilterMapList(const std::vector<Json>& records,
                                               const std::vector<SelectionExpr>& exprs);

// One record against one (valid) expression.
bool MatchExpr(const Json& record, const SelectionExpr& e);

}  // namespace vantri::brennic::selection
