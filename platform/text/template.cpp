/*
 * Parses and runs text templates with actions in double braces over JSON data. Template::Parse
 * lexes and parses the text into a shared Tree of nodes, pipelines and operands, resolving
 * functions and turning variable names into stack places. Template::Execute walks that Tree with a
 * fresh Exec, which keeps the output, the variable stack and a step counter, and refuses runs that
 * pass the output or step limit. Parser and Exec have to push and drop variables at the same
 * points, or the stored places stop matching. Refs walks the same Tree without running it.
 */
#include "platform/text/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace vantri::tmpl {

namespace {

enum class Builtin { kNone, kAnd, kOr, kNot, kLen, kIndex, kPrint, kPrintf, kEq, kNe, kLt, kLe, kGt, kGe };

const std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"and", Builtin::kAnd},     {"or", Builtin::kOr},   {"not", Builtin::kNot}, {"len", Builtin::kLen},
    {"index", Builtin::kIndex}, {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"eq", Builtin::kEq},
    {"ne", Builtin::kNe},       {"lt", Builtin::kLt},   {"le", Builtin::kLe},   {"gt", Builtin::kGt},
    {"ge", Builtin::kGe},
};

Builtin FindBuiltin(std::string_view name) {
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

// Declared early because the types nest in a circle: an operand may own a pipeline in parentheses,
// a pipeline holds commands and a command holds operands. The unique_ptr in Operand breaks the
// circle.
struct Pipeline;

// One word of a command: a value with an optional chain of field names.
struct Operand {
  // The kind decides which members below carry meaning. .a.b is one kField operand with the fields
  // a and b, while $x.a stays kVar and (f).a stays kSub, each with its chain in fields.
  enum class Kind { kDot, kField, kVar, kLiteral, kNil, kFunc, kSub } kind = Kind::kDot;
  std::string name;                 // variable ("$x", "$") or function name
  size_t slot = 0;                  // a variable's place on the variable stack
  std::vector<std::string> fields;  // .a.b after the value (kField: from dot)
  Json literal;
  Builtin builtin = Builtin::kNone;
  // Points into the Tree's own options, so it stays valid as long as the Tree's function map is
  // left unchanged. Null for a builtin.
  const Func* func = nullptr;       // a function of Options::funcs
  std::unique_ptr<Pipeline> sub;    // (pipeline)
};

// words[0] is the head; further words are its arguments, and the parser accepts them for a
// function head alone. text is the command's source, kept for error messages.
struct Command {
  std::vector<Operand> words;
  std::string text;
};

// A chain of commands in which each value is passed on to the next one. decl is empty for a plain
// pipeline, holds one name for := or =, and holds two names just for a range such as $i, $v :=
// .list.
struct Pipeline {
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" instead of ":="
  size_t assign_slot = 0;         // the place of the assigned variable
  std::vector<Command> cmds;
  std::string text;
  int line = 0;
};

// Bodies are lists of nodes and nodes contain bodies; std::vector may be named here before Node is
// complete.
struct Node;
using List = std::vector<Node>;

// One condition of an if chain with the nodes to run when it is true. An if with two else if parts
// has three of these in a row, tried in order.
struct Branch {
  Pipeline cond;
  List body;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kWith, kRange } kind = Kind::kText;
  std::string text;               // kText
  Pipeline pipe;                  // kAction, kWith, kRange
  std::vector<Branch> branches;   // kIf
  List body;                      // kWith, kRange
  List else_body;                 // kIf, kWith, kRange
};

}  // namespace

// The parsed template together with the options it was parsed under. Operands hold pointers into
// options.funcs, so the Tree has to stay where it was built; Template::Parse puts it behind a
// shared_ptr before parsing starts.
class Tree {
 public:
  std::string name;
  Options options;
  List root;
};

namespace {

// ---------------------------------------------------------------------------
// Lexing

enum class Tok { kField, kDot, kVar, kIdent, kLiteral, kLParen, kRParen, kPipe, kDeclare, kAssign, kComma };

struct Token {
  Tok kind;
  std::string text;  // names without their "." ; literals' source text
  Json value;        // literals
  // Tells .a .b, two words, from .a.b, one word with a field chain; the token kinds are the same
  // in both.
  bool space_before = false;
  int line = 0;
  // Offsets rather than copies, so the source of a whole command or pipeline can be cut out of the
  // template for error texts.
  size_t begin = 0, end = 0;  // in the template text
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so a field name in UTF-8 is read as one token
// without decoding it.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. U+20AC lies below 0x10000, so it takes the
// three-byte form and gives E2, 82, AC. Surrogates and values above 0x10FFFF cannot be encoded and
// become U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of a quoted string literal's body (Go's escapes); none when an
// escape is malformed.
std::optional<std::string> Unquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    const char c = s[i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        // n digits must follow the letter at i, so the last of them, at i + n, has to lie inside
        // s. Eight hex digits still fit the 32-bit v.
        if (i + n >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          const int h = HexValue(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (c == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, v);
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          // An octal escape takes exactly three digits counted from i itself: \101 is 65, the
          // letter A. \400 would be 256, more than a byte, and is refused.
          if (i + 2 >= s.size()) return std::nullopt;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            const char d = s[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return std::nullopt;
          out.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// A number literal: integers in decimal, hex, octal or binary (with "_"
// between digits),
// decimal floats with an optional exponent, an optional sign.
std::optional<Json> NumberValue(std::string_view s) {
  // Underscores are dropped before anything is read, as from_chars knows no digit separators:
  // 1_000 becomes 1000.
  std::string t;
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = t;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // 0x1f, 0o17 or 017, 0b101: integers in base 16, 8 and 2.
  int base = 10;
  // skip is the length of the base prefix. The bare leading zero is tested last and means octal
  // just when no point or exponent letter follows: 017 is 15, 0.5 stays decimal, and 09 fails
  // because 9 is no octal digit.
  size_t skip = 0;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16, skip = 2;
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8, skip = 2;
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2, skip = 2;
  } else if (body.size() > 1 && body[0] == '0' && body.find_first_of(".eE") == std::string_view::npos) {
    base = 8, skip = 1;
  }
  // A base other than 10 goes here whatever letters it contains, since the e in 0x1e is a hex
  // digit and not an exponent.
  if (base != 10 || body.find_first_of(".eE") == std::string_view::npos) {
    uint64_t v = 0;
    const auto r = std::from_chars(body.data() + skip, body.data() + body.size(), v, base);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    if (negative) {
      // INT64_MIN has a magnitude one above INT64_MAX, hence the extra 1. The subtraction from
      // zero is done unsigned, where it wraps: for 2^63 it gives 2^63 again, which the cast reads
      // as INT64_MIN. A signed negation would overflow there.
      if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
      return Json(static_cast<int64_t>(0 - v));
    }
    // Values from 2^63 to 2^64 - 1 keep their unsigned type; above that from_chars has already
    // failed.
    if (v > static_cast<uint64_t>(INT64_MAX)) return Json(v);
    return Json(static_cast<int64_t>(v));
  }
  // Decimal float: digits [. digits] [e [+-] digits], one side of the point
  // may be empty.
  size_t i = 0, mant = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++mant;
  }
  // A point alone has no digits on either side and is refused, while 5. and .5 pass.
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t from = i;
    while (i < body.size() && IsDigit(body[i])) ++i;
    if (i == from) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return Json(negative ? -d : d);
}

std::string ParseErrorText(const std::string& name, int line, std::string_view msg) {
  return "template: " + name + ":" + std::to_string(line) + ": " + std::string(msg);
}

// ---------------------------------------------------------------------------
// Parsing

class Parser {
 public:
  // Borrows both arguments: src_ is a view, so the template text must outlive the parser. Nodes
  // copy the parts they need.
  Parser(Tree& tree, std::string_view text) : tree_(tree), src_(text) {}

  Status Run() {
    // The root value takes place 0, matching Exec::Run, which stacks $ before anything else.
    vars_.Push("$");
    std::string_view stop;
    VT_CHECK(ParseList(tree_.root, stop, 0));
    // ParseList hands a stray end or else back to its caller; at the outermost level no block is
    // open to take it.
    if (!stop.empty()) return Error(line_, "unexpected {{" + std::string(stop) + "}}");
    return {};
  }

 private:
  // An action's tokens and where it ends.
  struct Action {
    std::vector<Token> tokens;
    int line = 0;
    bool comment = false;
    size_t begin = 0;  // just after "{{" and a trim marker
  };

  std::unexpected<vantri::Error> Error(int line, std::string_view msg) const {
    return Fail(NewError(ParseErrorText(tree_.name, line, msg)));
  }

  int LineAt(size_t pos) {
    // Lines are counted forwards only: positions come in increasing order.
    if (pos < line_pos_) {
      line_pos_ = 0;
      line_ = 1;
    }
    for (; line_pos_ < pos && line_pos_ < src_.size(); ++line_pos_) {
      if (src_[line_pos_] == '\n') ++line_;
    }
    return line_;
  }

  // Text up to the next action goes into list; then the action is read.
  // Returns the action, or none at the end of the text.
  Result<std::optional<Action>> Next(List& list) {
    const size_t open = src_.find("{{", pos_);
    std::string_view text = src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
    // Set when the action before closed with a trim marker, so the blanks at the start of this
    // text go. The flag is cleared here and therefore affects a single stretch of text.
    if (trim_next_) {
      size_t k = 0;
      while (k < text.size() && IsSpace(text[k])) ++k;
      text.remove_prefix(k);
      trim_next_ = false;
    }
    if (open == std::string_view::npos) {
      AddText(list, text);
      pos_ = src_.size();
      return std::optional<Action>();
    }
    size_t at = open + 2;
    // A minus is a trim marker just when a blank follows it, so {{-3}} still starts the number -3.
    // Both characters are skipped, and the blanks before the action are cut before its text is
    // stored.
    if (at + 1 < src_.size() && src_[at] == '-' && IsSpace(src_[at + 1])) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      at += 2;
    }
    AddText(list, text);
    Action action;
    action.line = LineAt(open);
    action.begin = at;
    VT_CHECK(LexAction(at, action));
    return std::optional<Action>(std::move(action));
  }

  void AddText(List& list, std::string_view text) {
    if (text.empty()) return;
    // A comment produces no node, so the texts on both sides of it arrive one after the other and
    // are joined into one node.
    if (!list.empty() && list.back().kind == Node::Kind::kText) {
      list.back().text += text;
      return;
    }
    Node n;
    n.kind = Node::Kind::kText;
    n.text = std::string(text);
    list.push_back(std::move(n));
  }

  // Reads the action's tokens from `at` through its closing "}}".
  Status LexAction(size_t at, Action& action) {
    // A comment fills the whole action.
    size_t p = at;
    // Comments are recognised at the very start of the action, after an optional trim marker; a
    // blank before the opening makes its slash an unexpected character.
    if (src_.compare(p, 2, "/*") == 0) {
      const size_t close = src_.find("*/", p + 2);
      if (close == std::string_view::npos) return Error(action.line, "unclosed comment");
      p = close + 2;
      if (src_.compare(p, 2, "}}") == 0) {
        pos_ = p + 2;
      } else if (p + 3 < src_.size() + 0 && IsSpace(src_[p]) && src_.compare(p + 1, 3, "-}}") == 0) {
        pos_ = p + 4;
        trim_next_ = true;
      } else {
        return Error(action.line, "comment ends before closing delimiter");
      }
      action.comment = true;
      return {};
    }
    bool space = false;
    while (true) {
      if (p >= src_.size()) return Error(action.line, "unclosed action");
      const char c = src_[p];
      if (c == '}' && src_.compare(p, 2, "}}") == 0) {
        pos_ = p + 2;
        return {};
      }
      // A minus before the closing braces is a trim marker just after a blank, so the test is made
      // here, before the minus could be taken as an unexpected character.
      if (IsSpace(c)) {
        // " -}}" closes with a trim marker.
        if (src_.compare(p + 1, 3, "-}}") == 0) {
          pos_ = p + 4;
          trim_next_ = true;
          return {};
        }
        ++p;
        space = true;
        continue;
      }
      Token t;
      t.space_before = space;
      t.begin = p;
      t.line = LineAt(p);
      space = false;
      if (c == '"') {
        size_t q = p + 1;
        while (q < src_.size() && src_[q] != '"') {
          if (src_[q] == '\n') return Error(t.line, "unterminated quoted string");
          // Steps over the escaped character too, so an escaped quote does not end the string.
          if (src_[q] == '\\') ++q;
          ++q;
        }
        if (q >= src_.size()) return Error(t.line, "unterminated quoted string");
        auto value = Unquote(src_.substr(p + 1, q - p - 1));
        if (!value) return Error(t.line, "invalid syntax in string " + std::string(src_.substr(p, q + 1 - p)));
        t.kind = Tok::kLiteral;
        t.value = std::move(*value);
        p = q + 1;
      } else if (c == '`') {
        const size_t q = src_.find('`', p + 1);
        if (q == std::string_view::npos) return Error(t.line, "unterminated raw quoted string");
        t.kind = Tok::kLiteral;
        t.value = std::string(src_.substr(p + 1, q - p - 1));
        p = q + 1;
      } else if (c == '\'') {
        return Error(t.line, "character constants are not supported");
      } else if (IsDigit(c) || ((c == '-' || c == '+') && p + 1 < src_.size() && (IsDigit(src_[p + 1]) || src_[p + 1] == '.')) ||
                 (c == '.' && p + 1 < src_.size() && IsDigit(src_[p + 1]))) {
        size_t q = p + 1;
        // Takes in letters as well, so hex digits, base prefixes and malformed endings reach
        // NumberValue as one text: 12abc is reported whole. A sign continues the number just after
        // e or E, as in 1e-3.
        while (q < src_.size() && (IsAlnum(src_[q]) || src_[q] == '.' ||
                                   ((src_[q] == '+' || src_[q] == '-') && (src_[q - 1] == 'e' || src_[q - 1] == 'E')))) {
          ++q;
        }
        const std::string_view num = src_.substr(p, q - p);
        auto value = NumberValue(num);
        if (!value) return Error(t.line, "bad number syntax: \"" + std::string(num) + "\"");
        t.kind = Tok::kLiteral;
        t.value = std::move(*value);
        p = q;
      } else if (c == '.') {
        size_t q = p + 1;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        t.kind = q == p + 1 ? Tok::kDot : Tok::kField;
        t.text = std::string(src_.substr(p + 1, q - p - 1));
        p = q;
      } else if (c == '$') {
        size_t q = p + 1;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        t.kind = Tok::kVar;
        // The dollar sign stays in the name, so the bare $ is a variable like the others and names
        // the root value.
        t.text = std::string(src_.substr(p, q - p));
        p = q;
      } else if (IsAlnum(c)) {
        size_t q = p + 1;
        while (q < src_.size() && IsAlnum(src_[q])) ++q;
        t.kind = Tok::kIdent;
        t.text = std::string(src_.substr(p, q - p));
        p = q;
      } else if (c == '(') {
        t.kind = Tok::kLParen;
        ++p;
      } else if (c == ')') {
        t.kind = Tok::kRParen;
        ++p;
      } else if (c == '|') {
        t.kind = Tok::kPipe;
        ++p;
      } else if (c == ',') {
        t.kind = Tok::kComma;
        ++p;
      } else if (c == ':' && src_.compare(p, 2, ":=") == 0) {
        t.kind = Tok::kDeclare;
        p += 2;
      } else if (c == '=') {
        t.kind = Tok::kAssign;
        ++p;
      } else {
        return Error(t.line, "unexpected character in action: " + text::QuoteRune(src_.substr(p, 1)));
      }
      t.end = p;
      action.tokens.push_back(std::move(t));
    }
  }

  // Parses nodes into list until the end of the text or an {{else}} /
  // {{end}}, whose keyword goes to stop (with the rest of the else action in
  // else_tokens).
  Status ParseList(List& list, std::string_view& stop, int depth) {
    // Parsing recurses for each nested block, so the limit keeps a deeply nested text from using
    // up the call stack. Pipelines in parentheses count on from the same depth.
    if (depth > kMaxNesting) return Error(line_, "actions nested deeper than " + std::to_string(kMaxNesting) + " levels");
    while (true) {
      VT_TRY(auto next, Next(list));
      if (!next) {
        stop = {};
        return {};
      }
      Action& a = *next;
      if (a.comment) continue;
      const auto& toks = a.tokens;
      if (toks.empty()) return Error(a.line, "missing value for command");
      // Keywords are recognised as the first token alone; elsewhere the same words fail in
      // ParseOperand as unexpected names, unless options.funcs defines them.
      if (toks[0].kind == Tok::kIdent) {
        const std::string& kw = toks[0].text;
        if (kw == "end") {
          if (toks.size() > 1) return Error(a.line, "unexpected " + Describe(toks[1]) + " in end");
          stop = "end";
          return {};
        }
        if (kw == "else") {
          // The rest of the tag is kept for ParseControl, which knows whether an else if may
          // follow here.
          else_tokens_.assign(toks.begin() + 1, toks.end());
          else_line_ = a.line;
          stop = "else";
          return {};
        }
        if (kw == "if" || kw == "with" || kw == "range") {
          Node n;
          VT_CHECK(ParseControl(kw, a, n, depth));
          list.push_back(std::move(n));
          continue;
        }
        if (kw == "define" || kw == "template" || kw == "block" || kw == "break" || kw == "continue") {
          return Error(a.line, "{{" + kw + "}} is not supported");
        }
      }
      Node n;
      n.kind = Node::Kind::kAction;
      size_t i = 0;
      VT_CHECK(ParsePipeline(toks, i, n.pipe, a.line, false, depth));
      // ParsePipeline also stops at a closing parenthesis; one without a partner is still there at
      // i and is reported here.
      if (i != toks.size()) return Error(a.line, "unexpected " + Describe(toks[i]) + " in command");
      list.push_back(std::move(n));
    }
  }

  // Parses a whole if, with or range from its opening tag to its end. The body goes through
  // ParseList, which recurses back here for inner blocks and reports in stop whether else or end
  // closed it. Variables are dropped back to mark at the end, so nothing declared in the block is
  // visible after it.
  Status ParseControl(const std::string& kw, Action& a, Node& n, int depth) {
    const size_t mark = vars_.size();
    size_t i = 1;
    Pipeline cond;
    VT_CHECK(ParsePipeline(a.tokens, i, cond, a.line, kw == "range", depth));
    if (i != a.tokens.size()) return Error(a.line, "unexpected " + Describe(a.tokens[i]) + " in " + kw);
    if (cond.cmds.empty()) return Error(a.line, "missing value for " + kw);
    n.kind = kw == "if" ? Node::Kind::kIf : kw == "with" ? Node::Kind::kWith : Node::Kind::kRange;
    std::string_view stop;
    List body;
    // Variables of a body end with it; those of the conditions live to {{end}}.
    size_t scope = vars_.size();
    VT_CHECK(ParseList(body, stop, depth + 1));
    vars_.resize(scope);
    if (kw == "if") {
      n.branches.push_back({std::move(cond), std::move(body)});
      // else if ... chains stay flat.
      while (stop == "else" && !else_tokens_.empty()) {
        if (else_tokens_[0].kind != Tok::kIdent || else_tokens_[0].text != "if") {
          return Error(else_line_, "unexpected " + Describe(else_tokens_[0]) + " in else");
        }
        // Taken out before the branch is parsed, because ParseList writes the next else's tokens
        // into the same member.
        std::vector<Token> toks = std::move(else_tokens_);
        else_tokens_.clear();
        const int line = else_line_;
        size_t k = 1;
        Pipeline c;
        VT_CHECK(ParsePipeline(toks, k, c, line, false, depth));
        if (k != toks.size()) return Error(line, "unexpected " + Describe(toks[k]) + " in if");
        if (c.cmds.empty()) return Error(line, "missing value for if");
        List b;
        // The condition's own variables lie below scope and stay visible in later branches:
        // execution reaches a later condition after evaluating the earlier ones, so they are on
        // its stack too.
        scope = vars_.size();
        VT_CHECK(ParseList(b, stop, depth + 1));
        vars_.resize(scope);
        n.branches.push_back({std::move(c), std::move(b)});
      }
    } else {
      n.pipe = std::move(cond);
      n.body = std::move(body);
      if (stop == "else" && !else_tokens_.empty()) {
        return Error(else_line_, "unexpected " + Describe(else_tokens_[0]) + " in else");
      }
    }
    if (stop == "else") {
      if (n.kind == Node::Kind::kRange) vars_.resize(mark);  // the range's variables are not set in its else
      VT_CHECK(ParseList(n.else_body, stop, depth + 1));
      if (stop == "else") return Error(else_line_, "expected end; found {{else}}");
    }
    if (stop != "end") return Error(LineAt(src_.size()), "unexpected EOF");
    vars_.resize(mark);
    return {};
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kField: return "<." + t.text + ">";
      case Tok::kDot: return "<.>";
      case Tok::kVar:
      case Tok::kIdent: return "<" + t.text + ">";
      case Tok::kLiteral: return "literal";
      case Tok::kLParen: return "\"(\"";
      case Tok::kRParen: return "\")\"";
      case Tok::kPipe: return "\"|\"";
      case Tok::kDeclare: return "\":=\"";
      case Tok::kAssign: return "\"=\"";
      case Tok::kComma: return "\",\"";
    }
    return "token";
  }


  // pipeline := [decl] command ("|" command)*, up to the end of toks or a
  // ")" (left for the caller).
  Status ParsePipeline(const std::vector<Token>& toks, size_t& i, Pipeline& pipe, int line, bool range, int depth) {
    if (depth > kMaxNesting) return Error(line, "actions nested deeper than " + std::to_string(kMaxNesting) + " levels");
    pipe.line = line;
    const size_t start = i;
    // Declarations: $x := / $x = / $i, $v := (range only).
    if (i < toks.size() && toks[i].kind == Tok::kVar && i + 1 < toks.size()) {
      // One token of lookahead tells a declaration from a plain use of the variable, as in {{$x}}
      // or {{$x.a | f}}.
      const Tok after = toks[i + 1].kind;
      if (after == Tok::kDeclare || after == Tok::kAssign) {
        pipe.decl.push_back(toks[i].text);
        pipe.assign = after == Tok::kAssign;
        i += 2;
      } else if (after == Tok::kComma) {
        if (!range) return Error(line, "too many declarations in command");
        if (i + 3 >= toks.size() || toks[i + 2].kind != Tok::kVar || toks[i + 3].kind != Tok::kDeclare) {
          return Error(line, "range can only initialize variables");
        }
        pipe.decl = {toks[i].text, toks[i + 2].text};
        i += 4;
      }
      if (pipe.assign) {
        // Looked up before the value is parsed. A new name declared with := is pushed after its
        // value, so in $x := $x the right side still means the older variable.
        const auto slot = vars_.Find(pipe.decl[0]);
        if (!slot) return Error(line, "undefined variable \"" + pipe.decl[0] + "\"");
        pipe.assign_slot = *slot;
      }
    }
    const size_t body = i;
    while (i < toks.size() && toks[i].kind != Tok::kRParen) {
      Command cmd;
      const size_t from = i;
      VT_CHECK(ParseCommand(toks, i, cmd, line, depth));
      cmd.text = Source(toks, from, i);
      pipe.cmds.push_back(std::move(cmd));
      if (i < toks.size() && toks[i].kind == Tok::kPipe) {
        ++i;
        if (i >= toks.size() || toks[i].kind == Tok::kRParen) return Error(line, "missing command after \"|\"");
      }
    }
    if (!pipe.decl.empty() && pipe.cmds.empty()) return Error(line, "missing value for command");
    if (!pipe.decl.empty() && !pipe.assign) {
      for (const auto& v : pipe.decl) vars_.Push(v);
    }
    // A command after the first receives the value before it: it must be a
    // function.
    for (size_t k = 1; k < pipe.cmds.size(); ++k) {
      if (pipe.cmds[k].words[0].kind != Operand::Kind::kFunc) {
        return Error(line, "non-function " + pipe.cmds[k].text + " in pipeline");
      }
    }
    pipe.text = Source(toks, start, i);
    (void)body;
    return {};
  }

  std::string Source(const std::vector<Token>& toks, size_t from, size_t to) const {
    if (from >= to) return {};
    return std::string(src_.substr(toks[from].begin, toks[to - 1].end - toks[from].begin));
  }

  Status ParseCommand(const std::vector<Token>& toks, size_t& i, Command& cmd, int line, int depth) {
    const size_t from = i;
    while (i < toks.size() && toks[i].kind != Tok::kPipe && toks[i].kind != Tok::kRParen) {
      // An opening parenthesis may follow a word directly, as in print(.a); other words need a
      // blank, so "a""b" is refused. Chained fields such as .a.b are taken in by ParseOperand and
      // do not reach this test.
      if (!cmd.words.empty() && !toks[i].space_before && toks[i].kind != Tok::kLParen) {
        return Error(line, "missing space before " + Describe(toks[i]));
      }
      Operand op;
      VT_CHECK(ParseOperand(toks, i, op, line, depth));
      cmd.words.push_back(std::move(op));
    }
    if (cmd.words.empty()) return Error(line, "missing value for command");
    const Operand& head = cmd.words[0];
    // Arguments need a function as head: .a 1 is an error, while len .a passes. Words after the
    // head may be functions themselves, which are then called without arguments.
    if (head.kind != Operand::Kind::kFunc && cmd.words.size() > 1) {
      return Error(line, "can't give argument to non-function " + Source(toks, from, from + 1));
    }
    if (head.kind == Operand::Kind::kNil && cmd.words.size() == 1) return Error(line, "nil is not a command");
    return {};
  }

  Status ParseOperand(const std::vector<Token>& toks, size_t& i, Operand& op, int line, int depth) {
    const Token& t = toks[i];
    switch (t.kind) {
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        ++i;
        break;
      case Tok::kField:
        op.kind = Operand::Kind::kField;
        op.fields.push_back(t.text);
        ++i;
        break;
      case Tok::kVar: {
        // The place is fixed at parse time, for the innermost variable of that name.
        const auto slot = vars_.Find(t.text);
        if (!slot) return Error(line, "undefined variable \"" + t.text + "\"");
        op.kind = Operand::Kind::kVar;
        op.name = t.text;
        op.slot = *slot;
        ++i;
        break;
      }
      case Tok::kLiteral:
        op.kind = Operand::Kind::kLiteral;
        op.literal = t.value;
        ++i;
        break;
      case Tok::kIdent:
        // true, false and nil are taken before the function lookup, so a function of that name in
        // the options cannot be reached.
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Kind::kLiteral;
          op.literal = t.text == "true";
        } else if (t.text == "nil") {
          op.kind = Operand::Kind::kNil;
        } else {
          op.kind = Operand::Kind::kFunc;
          op.name = t.text;
          // Functions from the options win over builtins of the same name, including "and" and
          // "or", which then lose their short evaluation.
          if (auto f = tree_.options.funcs.find(t.text); f != tree_.options.funcs.end()) {
            op.func = &f->second;
          } else {
            op.builtin = FindBuiltin(t.text);
            if (op.builtin == Builtin::kNone) {
              static constexpr std::string_view kKeywords[] = {"if", "else", "end", "with", "range", "define", "template", "block", "break", "continue"};
              for (auto k : kKeywords) {
                if (k == t.text) return Error(line, "unexpected <" + t.text + "> in command");
              }
              return Error(line, "function \"" + t.text + "\" not defined");
            }
          }
        }
        ++i;
        break;
      case Tok::kLParen: {
        ++i;
        op.kind = Operand::Kind::kSub;
        op.sub = std::make_unique<Pipeline>();
        VT_CHECK(ParsePipeline(toks, i, *op.sub, line, false, depth + 1));
        if (i >= toks.size()) return Error(line, "unclosed left paren");
        if (op.sub->cmds.empty()) return Error(line, "missing value for command");
        if (!op.sub->decl.empty()) return Error(line, "declaration inside parentheses");
        ++i;  // ")"
        break;
      }
      default:
        return Error(line, "unexpected " + Describe(t) + " in operand");
    }
    // Field chain right after the value (no blank): $x.a.b, (f).a.
    while (i < toks.size() && toks[i].kind == Tok::kField && !toks[i].space_before) {
      if (op.kind == Operand::Kind::kFunc || op.kind == Operand::Kind::kLiteral || op.kind == Operand::Kind::kNil) {
        return Error(line, "unexpected " + Describe(toks[i]) + " in operand");
      }
      if (op.kind == Operand::Kind::kDot) op.kind = Operand::Kind::kField;
      op.fields.push_back(toks[i].text);
      ++i;
    }
    return {};
  }

  Tree& tree_;
  std::string_view src_;
  size_t pos_ = 0;
  bool trim_next_ = false;
  // The variables in scope, in the order execution stacks them, so that a
  // reference knows its place on the execution's stack.
  class Scope {
   public:
    size_t size() const { return names_.size(); }
    void Push(const std::string& name) {
      // at_ keeps, for each name, the places where it is declared, innermost last. With $, $x, $x
      // declared, $x maps to 1 and 2 and Find answers 2; dropping the stack to size 2 makes it
      // answer 1 again.
      at_[name].push_back(names_.size());
      names_.push_back(name);
    }
    void resize(size_t n) {
      while (names_.size() > n) {
        auto it = at_.find(names_.back());
        it->second.pop_back();
        // An empty list is erased, because Find takes the last entry without looking.
        if (it->second.empty()) at_.erase(it);
        names_.pop_back();
      }
    }
    std::optional<size_t> Find(const std::string& name) const {
      auto it = at_.find(name);
      if (it == at_.end()) return std::nullopt;
      return it->second.back();
    }

   private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::vector<size_t>> at_;
  };

  Scope vars_;
  std::vector<Token> else_tokens_;
  int else_line_ = 0;
  size_t line_pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------
// Values

const Json& NullJson() {
  // A shared null with static lifetime, so a Val without data still points at something and can be
  // read without a test.
  static const Json null_value;
  return null_value;
}

// A value during execution: a pointer into the data or into a value that
// this one keeps alive.
struct Val {
  // p may point into the caller's data, into a literal of the Tree or into a value owned through
  // hold. hold is empty in the first two cases, so data and Tree must outlive the execution. A Val
  // made from a part of another takes over its hold, which keeps the whole parent alive.
  const Json* p = &NullJson();
  std::shared_ptr<const Json> hold;

  const Json& operator*() const { return *p; }
  const Json* operator->() const { return p; }
};

Val Owned(Json j) {
  // p stays valid when the Val is copied or moved, since the value lies on the heap and the copies
  // share it.
  auto h = std::make_shared<const Json>(std::move(j));
  const Json* p = h.get();
  return Val{p, std::move(h)};
}

std::string TypeName(const Json& v) {
  // Exact numbers are stored in the binary type, so they have to be asked for before the switch.
  // AppendDefault asks in the same order.
  if (json::IsExactNumber(v)) return "json.Number";
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer: return "int";
    case Json::value_t::number_unsigned: return "uint";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::binary: return "[]uint8";
    default: return "invalid";
  }
}

bool IsNumber(const Json& v) { return v.is_number() || json::IsExactNumber(v); }

// Integer forms of a number, for exact comparisons.
std::optional<__int128> IntegerValue(const Json& v) {
  // 128 bits hold both int64 and uint64, so -1 and 18446744073709551615 compare correctly without
  // a cast that would wrap.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (json::IsExactNumber(v)) {
    const std::string_view t = json::ExactNumberText(v);
    // A text with a point or exponent is left to the double comparison, even 1e3.
    if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    if (auto i = text::ParseInt(t)) return *i;
    if (t.front() != '-') {
      if (auto u = text::ParseUint(t)) return *u;
    }
  }
  return std::nullopt;
}

// -1, 0, 1, or none when unordered (NaN) or not a number that compares.
std::optional<int> CompareNumbers(const Json& a, const Json& b) {
  const auto ia = IntegerValue(a), ib = IntegerValue(b);
  // Integers are compared exactly: 9007199254740993 and 9007199254740992 differ here but are the
  // same double, so going through double would call them equal.
  if (ia && ib) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
  const auto da = json::NumberAsDouble(a), db = json::NumberAsDouble(b);
  if (!da || !db) return std::nullopt;
  if (*da < *db) return -1;
  if (*da > *db) return 1;
  if (*da == *db) return 0;
  return std::nullopt;
}

enum class Kind { kNull, kBool, kNumber, kString, kOther };
Kind KindOf(const Json& v) {
  if (v.is_null()) return Kind::kNull;
  if (v.is_boolean()) return Kind::kBool;
  if (IsNumber(v)) return Kind::kNumber;
  if (v.is_string()) return Kind::kString;
  return Kind::kOther;
}

Result<bool> BuiltinEqual(const Json& a, const Json& b) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  // Null equals null and differs from the rest without an error, so eq .a nil can test a value of
  // any kind.
  if (ka == Kind::kNull || kb == Kind::kNull) return ka == kb;
  if (ka != kb) return Fail(NewError("incompatible types for comparison"));
  switch (ka) {
    case Kind::kBool: return a.get<bool>() == b.get<bool>();
    case Kind::kString: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::kNumber: {
      const auto c = CompareNumbers(a, b);
      // No order can mean a NaN, which is simply not equal, or a number that has no double form,
      // which is an error.
      if (!c && (!json::NumberAsDouble(a) || !json::NumberAsDouble(b))) {
        return Fail(NewError("invalid type for comparison"));
      }
      return c && *c == 0;
    }
    default: return Fail(NewError("invalid type for comparison"));
  }
}

// a < b.
Result<bool> BuiltinLess(const Json& a, const Json& b) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  // Unlike equality, null gets no special case: null against a number is incompatible and null
  // against null is invalid. Strings are ordered by bytes.
  if (ka != kb) return Fail(NewError("incompatible types for comparison"));
  if (ka == Kind::kString) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  if (ka == Kind::kNumber) {
    if (!json::NumberAsDouble(a) || !json::NumberAsDouble(b)) return Fail(NewError("invalid type for comparison"));
    const auto c = CompareNumbers(a, b);
    return c && *c < 0;
  }
  return Fail(NewError("invalid type for comparison"));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so é, two bytes, counts as
// one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// printf

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  std::optional<size_t> width, precision;
};

std::string Pad(std::string s, const Spec& spec, bool numeric) {
  if (!spec.width) return s;
  const size_t n = RuneCount(s);
  if (n >= *spec.width) return s;
  const size_t fill = *spec.width - n;
  if (spec.minus) return s + std::string(fill, ' ');
  // Zeros go in for numbers alone and not with the minus flag, which is handled first. For -5 at
  // width 5 the insert at 1 gives -0005.
  if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + s;
}

// The marker for a verb that does not fit its value: the string hi under %d prints as
// %!d(string=hi). The run goes on, as this is text and no error.
std::string BadVerb(char verb, const Json& v) {
  std::string out = "%!";
  out.push_back(verb);
  if (v.is_null()) return out + "(<nil>)";
  return out + "(" + TypeName(v) + "=" + DefaultText(v) + ")";
}

std::string SignPrefix(const Spec& spec, bool negative) {
  if (negative) return "-";
  if (spec.plus) return "+";
  if (spec.space) return " ";
  return "";
}

// The integer's decimal digits (no sign), for %d: integers and exact
// integers of any length.
std::optional<std::pair<bool, std::string>> IntegerDigits(const Json& v) {
  if (v.is_number_unsigned()) return std::pair{false, std::to_string(v.get<uint64_t>())};
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    std::string d = std::to_string(i);
    // The minus is cut from the text instead of negating i, which would overflow for INT64_MIN.
    if (i < 0) return std::pair{true, d.substr(1)};
    return std::pair{false, d};
  }
  if (json::IsExactNumber(v)) {
    std::string_view t = json::ExactNumberText(v);
    if (t.find_first_of(".eE") == std::string_view::npos) {
      const bool negative = t.front() == '-';
      if (negative) t.remove_prefix(1);
      // -0 keeps no sign, so it prints as 0.
      return std::pair{negative && t != "0", std::string(t)};
    }
    if (auto i = json::NumberAsInt64(v)) {
      std::string d = std::to_string(*i);
      if (*i < 0) return std::pair{true, d.substr(1)};
      return std::pair{false, d};
    }
  }
  return std::nullopt;
}

std::string FormatOne(char verb, const Spec& spec, const Json& v) {
  switch (verb) {
    case 'v':
    case 's': {
      std::string s = DefaultText(v);
      // The cut falls between code points: each step takes a lead byte and the continuation bytes
      // after it, so %.1s of é keeps both bytes.
      if (spec.precision) {
        size_t runes = 0, at = 0;
        while (at < s.size() && runes < *spec.precision) {
          ++at;
          while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
          ++runes;
        }
        s.resize(at);
      }
      return Pad(std::move(s), spec, false);
    }
    case 'd': {
      auto digits = IntegerDigits(v);
      if (!digits) return BadVerb(verb, v);
      return Pad(SignPrefix(spec, digits->first) + digits->second, spec, true);
    }
    case 'x': {
      // Strings print as two hex digits per byte, hi as 6869. Integers print as a sign and a
      // magnitude, -255 as -ff.
      if (v.is_string()) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out = spec.sharp ? "0x" : "";
        for (unsigned char c : v.get_ref<const std::string&>()) {
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
        return Pad(std::move(out), spec, false);
      }
      const auto i = IntegerValue(v);
      if (!i) return BadVerb(verb, v);
      // Negated in 128 bits, where the magnitude of INT64_MIN fits.
      unsigned __int128 m = *i < 0 ? static_cast<unsigned __int128>(-*i) : static_cast<unsigned __int128>(*i);
      std::string hex;
      do {
        hex.insert(hex.begin(), "0123456789abcdef"[static_cast<int>(m % 16)]);
        m /= 16;
      } while (m != 0);
      return Pad(SignPrefix(spec, *i < 0) + (spec.sharp ? "0x" : "") + hex, spec, true);
    }
    case 'f': {
      const auto d = json::NumberAsDouble(v);
      if (!d) return BadVerb(verb, v);
      std::string body;
      if (std::isnan(*d)) {
        body = spec.plus ? "+NaN" : "NaN";
      } else if (std::isinf(*d)) {
        body = *d < 0 ? "-Inf" : "+Inf";
      } else {
        const int prec = spec.precision ? static_cast<int>(*spec.precision) : 6;
        const double a = std::fabs(*d);
        // The largest double has 309 digits before the point; 330 leaves room for them and the
        // point beside the prec digits after it. Printf refuses a precision above 1,000,000, which
        // bounds the buffer.
        std::string digits(static_cast<size_t>(prec) + 330, '\0');
        const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), a, std::chars_format::fixed, prec);
        digits.resize(static_cast<size_t>(r.ptr - digits.data()));
        // signbit also sees a negative zero, which prints as -0.000000.
        body = SignPrefix(spec, std::signbit(*d)) + digits;
      }
      // Inf and NaN are padded with blanks even under the zero flag.
      return Pad(std::move(body), spec, std::isfinite(*d));
    }
    case 't':
      if (!v.is_boolean()) return BadVerb(verb, v);
      return Pad(v.get<bool>() ? "true" : "false", spec, false);
    case 'q':
      if (!v.is_string()) return BadVerb(verb, v);
      return Pad(text::Quote(v.get_ref<const std::string&>()), spec, false);
    default:
      return BadVerb(verb, v);
  }
}

// Stops once the text passes `limit` bytes (the caller refuses it then).
std::string Printf(std::string_view format, std::span<const Json* const> args, size_t limit) {
  std::string out;
  size_t next = 0;
  // out can pass limit by one argument's text before the loop stops, which is enough for Built to
  // refuse it.
  for (size_t i = 0; i < format.size() && out.size() <= limit; ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    Spec spec;
    ++i;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    bool bad_width = false, bad_prec = false;
    auto number = [&](std::optional<size_t>& into, bool& bad) {
      size_t n = 0;
      bool any = false;
      while (i < format.size() && IsDigit(format[i])) {
        // Clamped at 10,000,000 so a long run of digits cannot overflow n. The clamp still lies
        // above 1,000,000, past which a width or precision counts as bad.
        n = std::min<size_t>(n * 10 + static_cast<size_t>(format[i] - '0'), 10'000'000);
        any = true;
        ++i;
      }
      if (any) into = n;
      if (n > 1'000'000) bad = true;
    };
    number(spec.width, bad_width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f of 2.7 prints 3.
      spec.precision = 0;
      number(spec.precision, bad_prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (bad_width || bad_prec) {
      // The value is used up without being printed.
      out += bad_width ? "%!(BADWIDTH)" : "%!(BADPREC)";
      if (next < args.size()) ++next;
      continue;
    }
    // The format "%d %d" with the single argument 1 gives 1 %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, spec, *args[next++]);
  }
  // Arguments left over are listed at the end: %d with 1 and 2 gives 1%!(EXTRA int=2).
  if (next < args.size() && out.size() <= limit) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size() && out.size() <= limit; ++k) {
      if (k > next) out += ", ";
      out += args[k]->is_null() ? "<nil>" : TypeName(*args[k]) + "=" + DefaultText(*args[k]);
    }
    out += ")";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Execution

class Exec {
 public:
  explicit Exec(const Tree& tree) : tree_(tree) {}

  Result<std::string> Run(const Json& data) {
    // root borrows data, which must stay alive for the run. out_, vars_ and steps_ start empty and
    // are not reset, so one Exec serves one run.
    Val root{&data, nullptr};
    vars_.emplace_back("$", root);
    VT_CHECK(Walk(tree_.root, root));
    return std::move(out_);
  }

  size_t Steps() const { return steps_; }

 private:
  std::unexpected<vantri::Error> Error(const Pipeline& at, std::string_view where, std::string_view msg, vantri::Error cause = nullptr) const {
    std::string text = "template: " + tree_.name + ":" + std::to_string(at.line) + ": executing \"" + tree_.name + "\" at <" +
                       std::string(where) + ">: " + std::string(msg);
    return Fail(WrapText(std::move(text), std::move(cause)));
  }

  Status Write(const Pipeline& at, std::string_view s) {
    // Checked before appending, so out_ stays within max_output; a text that fills it exactly
    // still passes.
    if (out_.size() + s.size() > tree_.options.max_output) {
      return Error(at, at.text, "output passes the limit of " + std::to_string(tree_.options.max_output) + " bytes");
    }
    out_ += s;
    return {};
  }

  Status WriteText(std::string_view s) {
    if (out_.size() + s.size() > tree_.options.max_output) {
      return Fail(NewError("template: " + tree_.name + ": output passes the limit of " + std::to_string(tree_.options.max_output) + " bytes"));
    }
    out_ += s;
    return {};
  }

  // Counts work toward Options::max_steps.
  Status Step(size_t n, const Pipeline* at = nullptr) {
    // Counted even when the limit is passed, so Steps reports the amount that broke it.
    steps_ += n;
    if (steps_ <= tree_.options.max_steps) return {};
    const std::string msg = "execution passes the limit of " + std::to_string(tree_.options.max_steps) + " steps";
    if (at) return Error(*at, at->text, msg);
    return Fail(NewError("template: " + tree_.name + ": " + msg));
  }

  // The steps of copying a value: one per value in it, and one per 64
  // bytes of its texts.
  static size_t CopySteps(const Json& v) {
    // A string of 130 bytes costs 1 + 130 / 64 = 3 steps. Lengths count so that copying a few
    // large texts is not nearly free.
    if (v.is_string()) return 1 + v.get_ref<const std::string&>().size() / 64;
    if (v.is_array()) {
      size_t n = 1;
      for (const Json& e : v) n += CopySteps(e);
      return n;
    }
    if (v.is_object()) {
      size_t n = 1;
      for (auto it = v.begin(); it != v.end(); ++it) n += 1 + it.key().size() / 64 + CopySteps(it.value());
      return n;
    }
    return 1;
  }

  Status Walk(const List& list, const Val& dot) {
    for (const Node& n : list) {
      VT_CHECK(Step(1));
      switch (n.kind) {
        case Node::Kind::kText:
          VT_CHECK(WriteText(n.text));
          break;
        case Node::Kind::kAction: {
          VT_TRY(Val v, EvalPipeline(n.pipe, dot));
          // A pipeline that declares or assigns prints nothing. Otherwise on_print, when set,
          // supplies the text itself; it is handed null values too, so the text for a missing
          // value below does not apply then.
          if (n.pipe.decl.empty() && tree_.options.on_print) {
            auto text = tree_.options.on_print(*v);
            if (!text) return Error(n.pipe, n.pipe.text, ErrorText(text.error()), text.error());
            VT_CHECK(Write(n.pipe, *text));
          } else if (n.pipe.decl.empty()) {
            VT_CHECK(Write(n.pipe, v->is_null() ? std::string("<no value>") : DefaultText(*v)));
          }
          break;
        }
        case Node::Kind::kIf: {
          // Variables declared by each condition tried stay stacked until the chain is over, as
          // the parser assumed when it gave out places.
          const size_t mark = vars_.size();
          bool done = false;
          for (const Branch& b : n.branches) {
            VT_TRY(Val v, EvalPipeline(b.cond, dot));
            if (IsTrue(*v)) {
              VT_CHECK(Walk(b.body, dot));
              done = true;
              break;
            }
          }
          if (!done) VT_CHECK(Walk(n.else_body, dot));
          vars_.resize(mark);
          break;
        }
        case Node::Kind::kWith: {
          const size_t mark = vars_.size();
          VT_TRY(Val v, EvalPipeline(n.pipe, dot));
          if (IsTrue(*v)) {
            // The value becomes the dot inside the body, while the else part keeps the outer dot.
            VT_CHECK(Walk(n.body, v));
          } else {
            VT_CHECK(Walk(n.else_body, dot));
          }
          vars_.resize(mark);
          break;
        }
        case Node::Kind::kRange:
          VT_CHECK(Range(n, dot));
          break;
      }
    }
    return {};
  }

  Status Range(const Node& n, const Val& dot) {
    const size_t mark = vars_.size();
    // The range's variables are set for each element, not by the pipeline.
    VT_TRY(Val v, EvalCommands(n.pipe, dot));
    const auto& decl = n.pipe.decl;
    for (const auto& name : decl) vars_.emplace_back(name, Val{});
    auto each = [&](Json key, const Json& elem) -> Status {
      VT_CHECK(Step(1, &n.pipe));
      // The element is borrowed from the ranged value and shares its hold, so a temporary result
      // stays alive even if the body stores the element in an outer variable.
      Val e{&elem, v.hold};
      if (decl.size() == 2) {
        // Written by index, because the body may stack more variables and move the vector's
        // storage.
        vars_[mark].second = Owned(std::move(key));
        vars_[mark + 1].second = e;
      } else if (decl.size() == 1) {
        vars_[mark].second = e;
      }
      const size_t inner = vars_.size();
      VT_CHECK(Walk(n.body, e));
      // Drops what the body declared, so each element starts with the same stack and the parser's
      // places stay right.
      vars_.resize(inner);
      return {};
    };
    const Json& x = *v;
    bool any = false;
    if (x.is_array()) {
      int64_t i = 0;
      for (const Json& elem : x) {
        any = true;
        VT_CHECK(each(Json(i++), elem));
      }
    } else if (x.is_object()) {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(x.size());
      for (auto it = x.begin(); it != x.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Members are visited by key in byte order, so the output does not depend on how the object
      // stores them.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, elem] : members) {
        any = true;
        VT_CHECK(each(Json(*key), *elem));
      }
    } else if (!x.is_null()) {
      // Strings, numbers and booleans are among the values that end here. Null does not: it is
      // treated as an empty list, which runs the else part.
      return Error(n.pipe, n.pipe.text, "range can't iterate over " + DefaultText(x));
    }
    // Dropped before the else part, for which the parser also removed the range's variables.
    vars_.resize(mark);
    if (!any) VT_CHECK(Walk(n.else_body, dot));
    return {};
  }

  // The pipeline's value, with its declaration or assignment done.
  Result<Val> EvalPipeline(const Pipeline& p, const Val& dot) {
    VT_TRY(Val v, EvalCommands(p, dot));
    if (!p.decl.empty()) {
      if (p.assign) {
        // Overwrites the outer variable itself, so the new value is still there after the block
        // that assigned it.
        Variable(p.assign_slot, p.decl[0]) = v;
      } else {
        vars_.emplace_back(p.decl[0], v);
      }
    }
    return v;
  }

  Result<Val> EvalCommands(const Pipeline& p, const Val& dot) {
    VT_CHECK(Step(1, &p));
    Val v;
    bool have = false;
    for (const Command& c : p.cmds) {
      // Each value feeds the next command as its last argument: .a | printf "%s-%s" "x" calls
      // printf with the format, x and then .a.
      VT_TRY(v, EvalCommand(p, c, dot, have ? &v : nullptr));
      have = true;
    }
    return v;
  }

  // The variable at the place the parser gave it; execution stacks
  // variables in the parser's order, so the name there is the same.
  Val& Variable(size_t slot, const std::string& name) {
    if (slot < vars_.size() && vars_[slot].first == name) return vars_[slot].second;
    for (size_t k = vars_.size(); k-- > 0;) {
      if (vars_[k].first == name) return vars_[k].second;
    }
    return vars_.front().second;
  }

  Result<Val> Field(const Pipeline& p, const Command& c, Val recv, const std::string& name) {
    const Json& r = *recv;
    if (r.is_object()) {
      auto it = r.find(name);
      if (it == r.end()) {
        // With other settings a missing key gives null. That helps the last name of a chain alone:
        // if .a is missing, .a.b still fails, because b is then looked up in null.
        if (tree_.options.missing_key == MissingKey::kError) {
          return Error(p, c.text, "map has no entry for key \"" + name + "\"");
        }
        return Val{};
      }
      return Val{&*it, std::move(recv.hold)};
    }
    if (r.is_null()) return Error(p, c.text, "nil pointer evaluating interface {}." + name);
    return Error(p, c.text, "can't evaluate field " + name + " in type " + TypeName(r));
  }

  Result<Val> Fields(const Pipeline& p, const Command& c, Val v, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      VT_TRY(v, Field(p, c, std::move(v), f));
    }
    return v;
  }

  Result<Val> EvalOperand(const Pipeline& p, const Command& c, const Operand& op, const Val& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot: return dot;
      case Operand::Kind::kField: return Fields(p, c, dot, op.fields);
      case Operand::Kind::kVar: return Fields(p, c, Variable(op.slot, op.name), op.fields);
      case Operand::Kind::kLiteral: return Val{&op.literal, nullptr};
      case Operand::Kind::kNil: return Val{};
      // A function standing as an argument is called with none of its own.
      case Operand::Kind::kFunc: return Call(p, c, op, {}, dot, nullptr);
      case Operand::Kind::kSub: {
        // EvalCommands is enough, since the parser refuses declarations in parentheses.
        VT_TRY(Val v, EvalCommands(*op.sub, dot));
        return Fields(p, c, std::move(v), op.fields);
      }
    }
    return Val{};
  }

  Result<Val> EvalCommand(const Pipeline& p, const Command& c, const Val& dot, const Val* piped) {
    const Operand& head = c.words[0];
    if (head.kind == Operand::Kind::kFunc) {
      return Call(p, c, head, std::span<const Operand>(c.words).subspan(1), dot, piped);
    }
    return EvalOperand(p, c, head, dot);
  }

  Result<Val> Call(const Pipeline& p, const Command& c, const Operand& fn, std::span<const Operand> words, const Val& dot,
                   const Val* piped) {
    const size_t argc = words.size() + (piped ? 1 : 0);
    // and / or evaluate their arguments only as far as needed.
    if (!fn.func && (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr)) {
      if (argc == 0) return Error(p, c.text, "wrong number of args for " + fn.name + ": want at least 1 got 0");
      Val v;
      for (size_t k = 0; k < argc; ++k) {
        if (k < words.size()) {
          VT_TRY(v, EvalOperand(p, c, words[k], dot));
        } else {
          v = *piped;
        }
        // "and" stops at the first untrue value, "or" at the first true one, and the result is
        // that value, not a boolean: and 1 0 2 gives 0, or 0 3 5 gives 3. If nothing stops the
        // loop, the last value is the answer.
        if (IsTrue(*v) != (fn.builtin == Builtin::kAnd)) return v;
      }
      return v;
    }
    std::vector<Val> args;
    args.reserve(argc);
    for (const Operand& w : words) {
      VT_TRY(Val v, EvalOperand(p, c, w, dot));
      args.push_back(std::move(v));
    }
    if (piped) args.push_back(*piped);
    if (fn.func) {
      std::vector<Json> copies;
      copies.reserve(args.size());
      for (const Val& a : args) {
        // Charged before the copy is made, so a loop that passes a large value to a function again
        // and again meets the step limit.
        VT_CHECK(Step(CopySteps(*a), &p));
        copies.push_back(*a);
      }
      auto r = (*fn.func)(copies);
      if (!r) return Error(p, c.text, "error calling " + fn.name + ": " + ErrorText(r.error()), r.error());
      return Owned(std::move(*r));
    }
    return CallBuiltin(p, c, fn, args);
  }

  std::unexpected<vantri::Error> ArgCount(const Pipeline& p, const Command& c, const Operand& fn, std::string_view want, size_t got) const {
    return Error(p, c.text, "wrong number of args for " + fn.name + ": want " + std::string(want) + " got " + std::to_string(got));
  }

  Result<Val> CallBuiltin(const Pipeline& p, const Command& c, const Operand& fn, std::vector<Val>& args) {
    auto fail = [&](const vantri::Error& e) { return Error(p, c.text, "error calling " + fn.name + ": " + ErrorText(e), e); };
    switch (fn.builtin) {
      case Builtin::kNot:
        if (args.size() != 1) return ArgCount(p, c, fn, "1", args.size());
        return Owned(!IsTrue(*args[0]));
      case Builtin::kLen: {
        if (args.size() != 1) return ArgCount(p, c, fn, "1", args.size());
        const Json& x = *args[0];
        // Length in bytes: len of é is 2.
        if (x.is_string()) return Owned(static_cast<int64_t>(x.get_ref<const std::string&>().size()));
        if (x.is_array() || x.is_object()) return Owned(static_cast<int64_t>(x.size()));
        if (x.is_binary() && !json::IsExactNumber(x)) return Owned(static_cast<int64_t>(x.get_binary().size()));
        return fail(NewError("len of type " + TypeName(x)));
      }
      case Builtin::kIndex: {
        if (args.empty()) return ArgCount(p, c, fn, "at least 1", 0);
        Val v = args[0];
        // Each further argument goes one level deeper: index .m "a" 0 takes member a of m and then
        // its first element. With no keys the value itself is returned.
        for (size_t k = 1; k < args.size(); ++k) {
          const Json& x = *v;
          const Json& key = *args[k];
          if (x.is_array() || x.is_string()) {
            const auto i = IntegerValue(key);
            if (!i) return fail(NewError("cannot index slice/array with type " + TypeName(key)));
            const size_t size = x.is_array() ? x.size() : x.get_ref<const std::string&>().size();
            // The negative case is tested first, because the unsigned cast would turn -1 into a
            // huge number.
            if (*i < 0 || static_cast<unsigned __int128>(*i) >= size) {
              return fail(NewError("index out of range: " + DefaultText(key)));
            }
            if (x.is_array()) {
              v = Val{&x[static_cast<size_t>(*i)], v.hold};
            } else {
              // Indexing a text gives the byte as an integer, 65 for A, and not a one-letter text.
              v = Owned(static_cast<int64_t>(static_cast<unsigned char>(x.get_ref<const std::string&>()[static_cast<size_t>(*i)])));
            }
          } else if (x.is_object()) {
            if (!key.is_string()) return fail(NewError("value has type " + TypeName(key) + "; should be string"));
            auto it = x.find(key.get_ref<const std::string&>());
            // A missing key gives null here whatever missing_key says; that option governs the
            // .name form.
            v = it == x.end() ? Val{} : Val{&*it, v.hold};
          } else if (x.is_null()) {
            return fail(NewError("index of untyped nil"));
          } else {
            return fail(NewError("can't index item of type " + TypeName(x)));
          }
        }
        return v;
      }
      case Builtin::kPrint: {
        std::string s;
        for (size_t k = 0; k < args.size(); ++k) {
          // A blank between operands when neither is a text.
          if (k > 0 && !args[k - 1]->is_string() && !args[k]->is_string()) s.push_back(' ');
          s += DefaultText(*args[k]);
          if (s.size() > tree_.options.max_output) break;
        }
        return Built(p, c, std::move(s));
      }
      case Builtin::kPrintf: {
        if (args.empty()) return ArgCount(p, c, fn, "at least 1", 0);
        if (!args[0]->is_string()) return fail(NewError("format has type " + TypeName(*args[0]) + "; should be string"));
        std::vector<const Json*> rest;
        for (size_t k = 1; k < args.size(); ++k) rest.push_back(args[k].p);
        return Built(p, c, Printf(args[0]->get_ref<const std::string&>(), rest, tree_.options.max_output));
      }
      case Builtin::kEq: {
        if (args.size() < 2) return fail(NewError("missing argument for comparison"));
        // The first argument is compared with each of the others until one is equal: eq 3 1 3 is
        // true. A value of an incompatible kind before the match makes the whole call fail.
        for (size_t k = 1; k < args.size(); ++k) {
          auto r = BuiltinEqual(*args[0], *args[k]);
          if (!r) return fail(r.error());
          if (*r) return Owned(true);
        }
        return Owned(false);
      }
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        if (args.size() != 2) return ArgCount(p, c, fn, "2", args.size());
        const Json& a = *args[0];
        const Json& b = *args[1];
        Result<bool> r;
        switch (fn.builtin) {
          case Builtin::kNe:
            r = BuiltinEqual(a, b);
            if (r) r = !*r;
            break;
          case Builtin::kLt: r = BuiltinLess(a, b); break;
          case Builtin::kGe:
            r = BuiltinLess(a, b);
            if (r) r = !*r;
            break;
          case Builtin::kLe:
          case Builtin::kGt: {
            auto less = BuiltinLess(a, b);
            if (!less) {
              r = less;
              break;
            }
            // le is less or equal, and gt its negation. For 2 and 2, less is false and equality
            // true, so le answers true and gt false.
            bool le = *less;
            if (!le) {
              auto eq = BuiltinEqual(a, b);
              if (!eq) {
                r = eq;
                break;
              }
              le = *eq;
            }
            r = fn.builtin == Builtin::kLe ? le : !le;
            break;
          }
          default: break;
        }
        if (!r) return fail(r.error());
        return Owned(*r);
      }
      default:
        return Error(p, c.text, "function \"" + fn.name + "\" not defined");
    }
  }

  // A text built by print or printf, within the output limit.
  Result<Val> Built(const Pipeline& p, const Command& c, std::string s) {
    if (s.size() > tree_.options.max_output) {
      return Error(p, c.text, "text passes the limit of " + std::to_string(tree_.options.max_output) + " bytes");
    }
    // Steps grow with the text's size at the rate CopySteps uses for strings.
    VT_CHECK(Step(s.size() / 64, &p));
    return Owned(Json(std::move(s)));
  }

  const Tree& tree_;
  size_t steps_ = 0;
  std::string out_;
  std::vector<std::pair<std::string, Val>> vars_;
};

// Exact numbers are written with their own text, so their digits are not rounded. Arrays print as
// [1 2] and objects as map[a:1 b:2], with nested values added by recursion. A null inside them
// gets the nil text, while a null printed on its own by an action gets a different one in Walk.
void AppendDefault(std::string& out, const Json& v) {
  if (json::IsExactNumber(v)) {
    out += json::ExactNumberText(v);
    return;
  }
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += text::FormatFloat(v.get<double>()); break;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDefault(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(' ');
        first = false;
        out += *key;
        out.push_back(':');
        AppendDefault(out, *value);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(' ');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      break;
    }
    default: break;
  }
}

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text, Options options) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  tree->options = std::move(options);
  Parser parser(*tree, text);
  VT_CHECK(parser.Run());
  return Template(std::move(tree));
}

Result<std::string> Template::Execute(const Json& data, size_t* steps) const {
  // A new Exec for each call and a Tree that is read but not changed keep runs of one Template
  // apart.
  Exec exec(*tree_);
  auto out = exec.Run(data);
  // Written before the result is looked at, so a run that failed also reports its steps.
  if (steps) *steps = exec.Steps();
  return out;
}

const std::string& Template::Name() const { return tree_->name; }

namespace {

void CollectRefs(const Pipeline& p, References& out);

void CollectRefs(const List& list, References& out) {
  for (const Node& n : list) {
    switch (n.kind) {
      case Node::Kind::kText: break;
      case Node::Kind::kAction: CollectRefs(n.pipe, out); break;
      case Node::Kind::kIf:
        for (const Branch& b : n.branches) {
          CollectRefs(b.cond, out);
          CollectRefs(b.body, out);
        }
        break;
      case Node::Kind::kWith:
      case Node::Kind::kRange:
        // with and range change what the dot means in their body, so the paths collected there may
        // not start at the root. moves_dot tells the reader of the result about it.
        out.moves_dot = true;
        CollectRefs(n.pipe, out);
        CollectRefs(n.body, out);
        break;
    }
    CollectRefs(n.else_body, out);
  }
}

void CollectRefs(const Pipeline& p, References& out) {
  // Paths are recorded from the dot alone. A lone dot adds an empty path and .a.b adds the path a,
  // b, but $x.a just sets variables, and the fields after a parenthesis are not recorded. Builtins
  // and functions of the options both land in functions.
  if (!p.decl.empty()) out.variables = true;
  for (const Command& c : p.cmds) {
    for (const Operand& op : c.words) {
      switch (op.kind) {
        case Operand::Kind::kDot: out.dot_paths.emplace_back(); break;
        case Operand::Kind::kField: out.dot_paths.push_back(op.fields); break;
        case Operand::Kind::kVar: out.variables = true; break;
        case Operand::Kind::kFunc: out.functions.insert(op.name); break;
        case Operand::Kind::kSub: CollectRefs(*op.sub, out); break;
        case Operand::Kind::kLiteral:
        case Operand::Kind::kNil: break;
      }
    }
  }
}

}  // namespace

References Template::Refs() const {
  References out;
  CollectRefs(tree_->root, out);
  return out;
}

Result<std::string> Render(std::string_view name, std::string_view text, const Json& data, Options options,
                           size_t* steps) {
  VT_TRY(auto t, Template::Parse(name, text, std::move(options)));
  return t.Execute(data, steps);
}

std::string DefaultText(const Json& v) {
  std::string out;
  AppendDefault(out, v);
  return out;
}

// The truth test behind if, with, "and", "or" and "not". Zero, empty texts and empty collections
// are untrue, as is null; the text "0" and the array [0] are true.
bool IsTrue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: {
      if (json::IsExactNumber(v)) {
        const auto d = json::NumberAsDouble(v);
        // An exact number without a double form counts as true.
        return !d || *d != 0;
      }
      return !v.get_binary().empty();
    }
    default: return false;
  }
}

}  // namespace vantri::tmpl
