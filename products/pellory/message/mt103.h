// MT103 customer credit transfers as text: blocks 1 to 5, line feeds only,
// a block 5 check value from the SM3 digest of the reference. The parser
// needs blocks 1, 2 and 4 and field 32A and ignores everything else.
#pragma once

#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::message {

// "MT103 报文为空", "MT103 交易参考号（:20）必填", "MT103 起息日/币种（:32A）必填",
// "MT103 缺少 Block1", "MT103 缺少 Block2", "MT103 缺少 Block4",
// "MT103 缺少 :32A 金额字段".
extern const Error ErrMT103Nil;
extern const Error ErrMT103RefRequired;
extern const Error ErrMT103DateCcyRequired;
extern const Error ErrMT103NoBlock1;
extern const Error ErrMT103NoBlock2;
extern const Error ErrMT103NoBlock4;
extern const Error ErrMT103No32A;

// The text of m, which reads back as m (a BIC of 8 characters as padded
// with "XXX" to 11). Refused besides the errors above, with every problem
// at once ("MT103 校验不通过: ..."): what ValidateMT103 finds, a BIC that is
// not 8 or 11 upper-case letters and digits, a value date that is not 6
// digits, an account with white space, a single-line value with white space
// at its ends, a blank line or one with white space at its ends in the
// names or the remittance text, and values that would end their line or
// block.
Result<std::string> GenerateMT103(const MT103* m);
Result<MT103> ParseMT103(std::string_view data);

}  // namespace vantri::pellory::message
