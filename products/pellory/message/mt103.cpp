/*
 * Turns an MT103 record into five-block text and reads such text back. GenerateMT103 checks the
 * required fields, then the characters that would break a line or block, then whatever else would
 * not survive a round trip, and writes only after that. ParseMT103 cuts the text into blocks and
 * hands block 4 to ReadBlock4, which gathers the lines of one tag and stores them when the next
 * tag or the end arrives. The writer's refusals mirror the trimming, line and position rules of
 * the reader, so a change on one side needs a matching change on the other.
 */
#include "products/pellory/message/mt103.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "products/pellory/message/validate.h"
#include "products/pellory/message/xml.h"

namespace vantri::pellory::message {

// GenerateMT103 returns the first three and the parser the other four, as these constants
// themselves, so a caller can match them with Is instead of comparing text.
const Error ErrMT103Nil = NewError("MT103 报文为空");
const Error ErrMT103RefRequired = NewError("MT103 交易参考号（:20）必填");
const Error ErrMT103DateCcyRequired = NewError("MT103 起息日/币种（:32A）必填");
const Error ErrMT103NoBlock1 = NewError("MT103 缺少 Block1");
const Error ErrMT103NoBlock2 = NewError("MT103 缺少 Block2");
const Error ErrMT103NoBlock4 = NewError("MT103 缺少 Block4");
const Error ErrMT103No32A = NewError("MT103 缺少 :32A 金额字段");

namespace {

// Field 32A amount: "1234,56"; zero hundredths leave the text ending in ",".
std::string Amount32A(std::int64_t amount) {
  // The cast comes before the negation because the magnitude of the smallest int64 does not fit
  // the signed type; -5 becomes 5 here and the sign is printed separately.
  std::uint64_t a = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  char buf[32];
  if (a % 100 == 0) {
    std::snprintf(buf, sizeof buf, "%s%llu,", amount < 0 ? "-" : "", static_cast<unsigned long long>(a / 100));
  } else {
    // Two digits are forced because a single one reads back as tenths: 105 must give "1,05", as
    // "1,5" would mean 150.
    std::snprintf(buf, sizeof buf, "%s%llu,%02llu", amount < 0 ? "-" : "", static_cast<unsigned long long>(a / 100),
                  static_cast<unsigned long long>(a % 100));
  }
  return buf;
}

// "/account" and the non-empty name lines, continuation lines led by a blank.
std::string PartyText(const std::string& account, const std::string& name) {
  // Account "CN001" with name "A\nB" gives "/CN001\n A\n B". Without an account the first name
  // line stays on the tag line. The blank keeps a name line such as ":59:" from beginning with a
  // colon, which ReadBlock4 would take for a new tag.
  std::string out;
  if (!account.empty()) out = "/" + account;
  for (const auto& line : text::Split(name, "\n")) {
    if (line.empty()) continue;
    if (!out.empty()) out += "\n ";
    out += line;
  }
  return out;
}

// A CR that is not the first half of a CRLF: a reader that breaks lines at
// CR would start a new line there.
bool HasBareCR(std::string_view v) {
  for (std::size_t i = v.find('\r'); i != std::string_view::npos; i = v.find('\r', i + 1)) {
    // A CR at the very end counts as bare too, since no LF follows it within the value.
    if (i + 1 == v.size() || v[i + 1] != '\n') return true;
  }
  return false;
}

// A value that could end its line or its block would let the receiver read
// other fields than the ones written: single-line values hold no CR, LF or
// brace; multi-line values break lines only at LF (each continuation line is
// led by a blank) and hold no brace and no CR except before an LF.
Status CheckValues(const MT103& m) {
  // A further single-line field has to be listed here, or this check passes over its line ends and
  // braces. Date and currency share one name because both go into :32A.
  const std::pair<const char*, const std::string*> single[] = {
      {"Block1", &m.Block1BIC},        {"Block2", &m.Block2BIC},         {":20", &m.TransactionRef},
      {":23B", &m.BankOpCode},         {":32A", &m.ValueDate},           {":32A", &m.Currency},
      {":50K", &m.OrderingAccount},    {":57A", &m.BeneficiaryBank},     {":59", &m.BeneficiaryAccount},
      {":71A", &m.Charges}};
  for (const auto& [name, v] : single) {
    if (v->find_first_of("\r\n{}") != std::string::npos)
      return Fail(NewError(std::string("MT103 ") + name + " 不能含回车、换行或花括号"));
  }
  const std::pair<const char*, const std::string*> multi[] = {
      {":50K", &m.OrderingCustomer}, {":59", &m.Beneficiary}, {":70", &m.RemittanceInfo}};
  for (const auto& [name, v] : multi) {
    if (HasBareCR(*v) || v->find_first_of("{}") != std::string::npos)
      return Fail(NewError(std::string("MT103 ") + name + " 不能含花括号或单独的回车"));
  }
  return {};
}

// Looks at code points, not bytes, so that white space outside ASCII such as U+3000 is found.
// Where nothing can be decoded the scan moves on one byte, which keeps the loop from standing
// still.
bool HasSpace(std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = text::DecodeUtf8(v, i, cp);
    if (n > 0 && text::IsUnicodeSpace(cp)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

// What the reader gives back unchanged: no white space at the ends.
bool Untrimmed(std::string_view v) { return text::TrimUnicodeSpace(v) == v; }

// The reader skips blank lines and trims the others.
bool LinesReadBack(std::string_view v) {
  // A leading, doubled or trailing LF gives an empty piece, so "INV 1\n" fails. "a\r\nb" fails as
  // well, because the CR is left as white space at the end of "a".
  for (const auto& line : text::Split(v, "\n"))
    if (line.empty() || !Untrimmed(line)) return false;
  return true;
}

bool IsBIC(std::string_view v) {
  return (v.size() == 8 || v.size() == 11) &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Every problem that would keep the text from reading back as the record
// (BICs as padded to 11), with ValidateMT103's findings first.
std::vector<std::string> LayoutProblems(const MT103& m) {
  std::vector<std::string> out = ValidateMT103(&m);
  for (const auto& [name, v] : {std::pair{"Block1BIC", &m.Block1BIC}, std::pair{"Block2BIC", &m.Block2BIC}}) {
    // An empty BIC is allowed: its block is then too short for ParseMT103 to take a BIC from, and
    // the field reads back empty.
    if (!v->empty() && !IsBIC(*v)) out.push_back(std::string(name) + " 须为 8 或 11 位大写字母与数字: " + text::Quote(*v));
  }
  // Field32A cuts by position, so a date of another length would shift the currency and the
  // amount.
  if (m.ValueDate.size() != 6 || !std::all_of(m.ValueDate.begin(), m.ValueDate.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    out.push_back("ValueDate 须为 6 位数字（YYMMDD）: " + text::Quote(m.ValueDate));
  }
  for (const auto& [name, v] :
       {std::pair{"OrderingAccount", &m.OrderingAccount}, std::pair{"BeneficiaryAccount", &m.BeneficiaryAccount}}) {
    // PartyLines ends the account at the first blank: "DE89 3704" would come back as account
    // "DE89" with "3704" as the first name line.
    if (HasSpace(*v)) out.push_back(std::string(name) + " 不能含空白: " + text::Quote(*v));
  }
  for (const auto& [name, v] : {std::pair{"TransactionRef", &m.TransactionRef}, std::pair{"BankOpCode", &m.BankOpCode},
                                std::pair{"BeneficiaryBank", &m.BeneficiaryBank}, std::pair{"Charges", &m.Charges}}) {
    if (!Untrimmed(*v)) out.push_back(std::string(name) + " 首尾不能有空白: " + text::Quote(*v));
  }
  for (const auto& [name, v] : {std::pair{"OrderingCustomer", &m.OrderingCustomer},
                                std::pair{"Beneficiary", &m.Beneficiary}, std::pair{"RemittanceInfo", &m.RemittanceInfo}}) {
    if (!v->empty() && !LinesReadBack(*v)) out.push_back(std::string(name) + " 不能有空行或首尾带空白的行");
  }
  return out;
}

// By the time this is called LayoutProblems has limited the length to 0, 8 or 11, so only the
// short form needs work.
std::string PaddedBIC(const std::string& bic) { return bic.size() == 8 ? bic + "XXX" : bic; }

}  // namespace

Result<std::string> GenerateMT103(const MT103* m) {
  if (m == nullptr) return Fail(ErrMT103Nil);
  if (m->TransactionRef.empty()) return Fail(ErrMT103RefRequired);
  if (m->ValueDate.empty() || m->Currency.empty()) return Fail(ErrMT103DateCcyRequired);
  // Runs ahead of LayoutProblems, so a line end or brace gives its own single error and not an
  // entry in the joined list.
  VT_CHECK(CheckValues(*m));
  if (auto problems = LayoutProblems(*m); !problems.empty())
    return Fail(NewError("MT103 校验不通过: " + text::Join(problems, "; ")));

  std::string ref_digest = text::ToUpper(SM3HashHex(m->TransactionRef).substr(0, 16));
  std::string out;
  // Writes up to three parts and the LF that ends the line. The views are used only during the
  // call, so temporaries may be passed.
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a);
    out.append(b);
    out.append(c);
    out += '\n';
  };
  line("{1:F01", PaddedBIC(m->Block1BIC), "0000000000}");
  line("{2:I103", PaddedBIC(m->Block2BIC), "N}");
  line("{3:{108:", m->TransactionRef, "}}");
  line("{4:");
  line(":20:", m->TransactionRef);
  // An empty optional field gets no line at all; the reader then leaves the member at its empty
  // default, which is the same value.
  if (!m->BankOpCode.empty()) line(":23B:", m->BankOpCode);
  line(":32A:", m->ValueDate, m->Currency + Amount32A(m->Amount));
  line(":50K:", PartyText(m->OrderingAccount, m->OrderingCustomer));
  if (!m->BeneficiaryBank.empty()) line(":57A:", m->BeneficiaryBank);
  line(":59:", PartyText(m->BeneficiaryAccount, m->Beneficiary));
  if (!m->RemittanceInfo.empty()) line(":70:", text::Join(text::Split(m->RemittanceInfo, "\n"), "\n "));
  if (!m->Charges.empty()) line(":71A:", m->Charges);
  line("}");
  line("{5:{CHK:", ref_digest, "}}");
  return out;
}

namespace {

// The printed form of a block identifier byte (a byte above 0x7F stands for
// the code point of the same value).
std::string IdentifierChar(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // Two UTF-8 bytes keep the error message valid text: 0xE9 becomes 0xC3 0xA9.
  std::string s;
  s += static_cast<char>(0xC0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// Splits the text into blocks by identifier, counting nested braces.
Result<std::map<char, std::string>> ScanBlocks(std::string_view data) {
  std::map<char, std::string> blocks;
  std::size_t i = 0;
  while (true) {
    // Text between blocks is skipped. A brace as the last character has no identifier after it and
    // ends the scan without an error.
    std::size_t open = data.find('{', i);
    if (open == std::string_view::npos || open + 1 >= data.size()) break;
    char id = data[open + 1];
    // Counts the brace at open. In "{3:{108:R}}" it rises to 2 and reaches 0 at the last brace, so
    // the content is "{108:R}".
    int depth = 1;
    std::size_t j = open + 2;
    for (; j < data.size(); ++j) {
      if (data[j] == '{') {
        ++depth;
      } else if (data[j] == '}' && --depth == 0) {
        break;
      }
    }
    if (j >= data.size()) {
      return Fail(NewError("MT 块 {" + IdentifierChar(static_cast<unsigned char>(id)) + ":...} 未闭合"));
    }
    std::string_view content = data.substr(open + 2, j - open - 2);
    if (content.starts_with(':')) content.remove_prefix(1);
    // A repeated identifier replaces the earlier block.
    blocks[id] = std::string(content);
    i = j + 1;
  }
  return blocks;
}

// The inverse of PartyText. Only the tag line can carry an account, so "/2 Pad Rd" on a later line
// stays a name line.
void PartyLines(const std::string& first, const std::vector<std::string>& rest, std::string& account,
                std::string& name) {
  std::vector<std::string> names;
  account.clear();
  std::string_view f = text::TrimUnicodeSpace(first);
  if (f.starts_with('/')) {
    // Just one slash goes: the account "/CN001" is written as "//CN001" and keeps its own.
    f.remove_prefix(1);
    auto blank = f.find(' ');
    account = std::string(f.substr(0, blank));
    if (blank != std::string_view::npos) {
      std::string_view tail = text::TrimUnicodeSpace(f.substr(blank + 1));
      if (!tail.empty()) names.emplace_back(tail);
    }
  } else if (!f.empty()) {
    names.emplace_back(f);
  }
  for (const auto& r : rest) {
    std::string_view t = text::TrimUnicodeSpace(r);
    if (!t.empty()) names.emplace_back(t);
  }
  name = text::Join(names, "\n");
}

// "260102EUR1234,56" splits into 6 characters of date, 3 of currency and the amount 123456; the
// minimum of 10 leaves one character for the amount. If the amount fails, m already holds the
// other two, but ParseMT103 returns the error and drops m.
Status Field32A(std::string_view first, MT103& m) {
  std::string_view v = text::TrimUnicodeSpace(first);
  if (v.size() < 10) return Fail(NewError("MT103 :32A 值长度不足: " + text::Quote(v)));
  m.ValueDate = std::string(v.substr(0, 6));
  m.Currency = std::string(v.substr(6, 3));
  auto amount = parseAmountToCents(v.substr(9));
  if (!amount) return Fail(Wrap("MT103 :32A 金额解析失败: ", amount.error()));
  m.Amount = *amount;
  return {};
}

Status ReadBlock4(std::string_view content, MT103& m) {
  // Lines break at LF here; a lone CR would hide a field from this reading
  // that a CR-breaking reader sees.
  if (HasBareCR(content)) return Fail(NewError("MT103 Block4 不能含单独的回车"));
  std::optional<std::string> tag;  // the pending field; none after a line without a tag
  std::string first;
  std::vector<std::string> rest;
  bool seen_32a = false;

  // Stores the pending field. It runs at each tag line and once after the loop, without which the
  // last field would be lost. A repeated tag overwrites the earlier value, and an unknown one is
  // dropped.
  auto complete = [&]() -> Status {
    if (!tag) return {};
    std::string f(text::TrimUnicodeSpace(first));
    if (*tag == ":20:") {
      m.TransactionRef = f;
    } else if (*tag == ":23B:") {
      m.BankOpCode = f;
    } else if (*tag == ":32A:") {
      seen_32a = true;
      VT_CHECK(Field32A(f, m));
    } else if (*tag == ":50K:") {
      PartyLines(first, rest, m.OrderingAccount, m.OrderingCustomer);
    } else if (*tag == ":57A:") {
      m.BeneficiaryBank = f;
    } else if (*tag == ":59:") {
      PartyLines(first, rest, m.BeneficiaryAccount, m.Beneficiary);
    } else if (*tag == ":70:") {
      std::vector<std::string> lines{f};
      for (const auto& r : rest) lines.emplace_back(text::TrimUnicodeSpace(r));
      m.RemittanceInfo = text::Join(lines, "\n");
    } else if (*tag == ":71A:") {
      m.Charges = f;
    }
    return {};
  };

  for (const auto& line : text::Split(content, "\n")) {
    // Also guarantees that front() below has a character to look at.
    if (text::TrimUnicodeSpace(line).empty()) continue;
    if (line.front() == ':') {
      VT_CHECK(complete());
      // Reset before the new tag is known: after ":nocolon" no field is pending, and the lines
      // that follow are dropped instead of joining the previous field.
      tag.reset();
      rest.clear();
      auto colon = line.find(':', 1);
      if (colon == std::string::npos) continue;
      tag = line.substr(0, colon + 1);
      first = line.substr(colon + 1);
    } else if (tag) {
      rest.push_back(line);
    }
  }
  VT_CHECK(complete());
  if (!seen_32a) return Fail(ErrMT103No32A);
  return {};
}

}  // namespace

Result<MT103> ParseMT103(std::string_view data) {
  VT_TRY(auto blocks, ScanBlocks(data));
  auto b1 = blocks.find('1');
  if (b1 == blocks.end()) return Fail(ErrMT103NoBlock1);
  if (!b1->second.starts_with("F01")) {
    return Fail(NewError("MT103 Block1 非法（须以 F01 开头）: " + text::Quote(b1->second)));
  }
  auto b2 = blocks.find('2');
  if (b2 == blocks.end()) return Fail(ErrMT103NoBlock2);
  if (!b2->second.starts_with("I103")) {
    return Fail(NewError("MT103 Block2 非法（须以 I103 开头）: " + text::Quote(b2->second)));
  }
  auto b4 = blocks.find('4');
  if (b4 == blocks.end()) return Fail(ErrMT103NoBlock4);

  MT103 m;
  // 14 is "F01" plus 11 characters, and 15 below is "I103" plus 11. Block 1 written without a BIC
  // has 13, so its zeros are not taken for one.
  if (b1->second.size() >= 14) m.Block1BIC = b1->second.substr(3, 11);
  if (b2->second.size() >= 15) m.Block2BIC = b2->second.substr(4, 11);
  VT_CHECK(ReadBlock4(b4->second, m));
  return m;
}

}  // namespace vantri::pellory::message
