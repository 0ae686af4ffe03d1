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

Result<std::string> GenerateMT103(const MT103* m);
Result<MT103> ParseMT103(std::string_view data);

}  // namespace vantri::pellory::message
