// What reading a PDF can cost, from the objects its page tree reaches.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "products/ostrel/knowledge/pdf_child.h"

namespace vantri::ostrel::knowledge {
namespace {

bool white(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool delimiter(char c) { return c != 0 && std::strchr("()<>[]{}/%", c) != nullptr; }
bool regular(char c) { return !white(c) && !delimiter(c); }

enum class Tok { kEnd, kDictOpen, kDictClose, kArrayOpen, kArrayClose, kName, kInt, kOther };

struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;  // a keyword's or an integer's text
  std::string name;       // a name without its "/", "#xx" decoded
  size_t end = 0;         // just past the token
  bool Keyword(std::string_view k) const { return kind == Tok::kOther && text == k; }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes one scan may read, lexing, searching and walking the data of
// cross-reference streams together, whatever the file makes it read twice
// (objects inside objects, lengths looked up again, sections that share
// their data): spent, every later token is the end.
struct Effort {
  size_t left;
  size_t gone = 0;  // bytes gone over: a reading refused goes no further than what was left
  bool Spend(size_t n) {
    if (n > left) {
      gone += left;
      left = 0;
      return false;
    }
    gone += n;
    left -= n;
    return true;
  }
};

class Lexer {
 public:
  Lexer(std::string_view s, Effort& effort, size_t at = 0) : s_(s), effort_(effort), at_(std::min(at, s.size())) {}
  size_t At() const { return at_; }
  void Seek(size_t at) { at_ = at < s_.size() ? at : s_.size(); }

  // The next token, past white space and comments. A token is read only
  // as far as the budget reaches (each lexer starts again where it is
  // placed): one that reaches past it is the end, as is every later one.
  Token Next() {
    const size_t from = at_;
    Token t;
    if (effort_.left > 0) t = lex(s_.size() - at_ > effort_.left ? at_ + effort_.left : s_.size());
    if (effort_.left == 0 || !effort_.Spend(at_ - from + 1)) {
      effort_.left = 0;
      at_ = s_.size();
      Token end;
      end.end = at_;
      return end;
    }
    return t;
  }

 private:
  // The token that begins at at_, read no further than `n`.
  Token lex(size_t n) {
    for (;;) {
      while (at_ < n && white(s_[at_])) ++at_;
      if (at_ < n && s_[at_] == '%') {
        while (at_ < n && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
        continue;
      }
      break;
    }
    Token t;
    if (at_ >= n) {
      t.end = n;
      return t;
    }
    const size_t start = at_;
    const char c = s_[at_];
    if (c == '<' && at_ + 1 < n && s_[at_ + 1] == '<') {
      t.kind = Tok::kDictOpen;
      at_ += 2;
    } else if (c == '>' && at_ + 1 < n && s_[at_ + 1] == '>') {
      t.kind = Tok::kDictClose;
      at_ += 2;
    } else if (c == '<') {  // a hex string
      const size_t close = s_.substr(0, n).find('>', at_);
      at_ = close == std::string_view::npos ? n : close + 1;
      t.kind = Tok::kOther;
    } else if (c == '[' || c == ']') {
      t.kind = c == '[' ? Tok::kArrayOpen : Tok::kArrayClose;
      ++at_;
    } else if (c == '(') {  // a literal string, nested parentheses and escapes
      int depth = 0;
      for (; at_ < n; ++at_) {
        if (s_[at_] == '\\') {
          ++at_;
        } else if (s_[at_] == '(') {
          ++depth;
        } else if (s_[at_] == ')' && --depth == 0) {
          ++at_;
          break;
        }
      }
      if (at_ > n) at_ = n;
      t.kind = Tok::kOther;
    } else if (c == '/') {
      ++at_;
      while (at_ < n && regular(s_[at_])) {
        if (s_[at_] == '#' && at_ + 2 < n && hexDigit(s_[at_ + 1]) >= 0 && hexDigit(s_[at_ + 2]) >= 0) {
          t.name += static_cast<char>(hexDigit(s_[at_ + 1]) * 16 + hexDigit(s_[at_ + 2]));
          at_ += 3;
        } else {
          t.name += s_[at_++];
        }
      }
      t.kind = Tok::kName;
    } else if (regular(c)) {
      while (at_ < n && regular(s_[at_])) ++at_;
      t.text = s_.substr(start, at_ - start);
      const size_t digits = t.text[0] == '+' || t.text[0] == '-' ? 1 : 0;
      bool integer = t.text.size() > digits;
      for (size_t i = digits; integer && i < t.text.size(); ++i) integer = t.text[i] >= '0' && t.text[i] <= '9';
      t.kind = integer ? Tok::kInt : Tok::kOther;
    } else {  // a stray ">", "{" or "}"
      ++at_;
      t.kind = Tok::kOther;
    }
    t.end = at_;
    return t;
  }

  std::string_view s_;
  Effort& effort_;
  size_t at_;
};

// Object numbers stay below 2^29 (a PDF's own bound is 2^23).
constexpr uint32_t kMaxObjectNumber = (uint32_t{1} << 29) - 1;

// An object number; none for one out of range.
std::optional<uint32_t> objectNumber(std::string_view text) {
  if (text.empty() || text.size() > 10 || text[0] == '-' || text[0] == '+') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > kMaxObjectNumber) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The keys of a page tree node whose references the reader follows.
enum class Key : uint8_t { kOther, kPages, kKids, kContents, kResources, kAnnots };

Key keyOf(std::string_view name) {
  if (name == "Pages") return Key::kPages;
  if (name == "Kids") return Key::kKids;
  if (name == "Contents") return Key::kContents;
  if (name == "Resources") return Key::kResources;
  if (name == "Annots") return Key::kAnnots;
  return Key::kOther;
}

// A reference: the object number and the top-level key of the dictionary
// it is written under, in one word.
struct Ref {
  uint32_t bits;
  Ref(uint32_t to, Key key) : bits(to << 3 | static_cast<uint32_t>(key)) {}
  uint32_t To() const { return bits >> 3; }
  Key Under() const { return static_cast<Key>(bits & 7); }
};

enum class Type : uint8_t { kOther, kCatalog, kPage, kObjStm, kXRef };
enum class Filter : uint8_t { kNone, kFlate, kOther };

Type typeOf(std::string_view name) {
  if (name == "Catalog") return Type::kCatalog;
  if (name == "Page") return Type::kPage;
  if (name == "ObjStm") return Type::kObjStm;
  if (name == "XRef") return Type::kXRef;
  return Type::kOther;
}

constexpr uint32_t kNoObject = UINT32_MAX;

struct Object {
  std::vector<Ref> refs;
  std::string_view data;  // a stream's data
  int64_t length = -1;    // a direct /Length
  uint32_t length_ref = kNoObject;  // an indirect one
  uint32_t root = kNoObject;       // /Root of a cross-reference stream
  uint32_t packed_in = kNoObject;  // the object stream it was read out of
  int32_t n = -1, first = -1;      // an object stream's /N and /First
  Type type = Type::kOther;        // the top-level /Type
  Filter filter = Filter::kNone;
  bool stream = false, has_kids = false, decode_parms = false;
};

// A bound on what one scan keeps, whatever the file holds: past it,
// objects and references are left out (and cost nothing).
struct Room {
  size_t objects = size_t{1} << 18;
  size_t refs = size_t{1} << 22;
};

void addRef(Object& o, uint32_t to, Key key, Room& room) {
  if (room.refs == 0) return;
  --room.refs;
  o.refs.emplace_back(to, key);
}

void addFilter(Object& o, std::string_view name) {
  o.filter = o.filter == Filter::kNone && name == "FlateDecode" ? Filter::kFlate : Filter::kOther;
}

int64_t integer(std::string_view text) {
  int64_t v = 0;
  const size_t from = text[0] == '+' || text[0] == '-' ? 1 : 0;
  for (size_t i = from; i < text.size() && v < (int64_t{1} << 40); ++i) v = v * 10 + (text[i] - '0');
  return text[0] == '-' ? -v : v;
}

// After an integer token: whether "<int> R" follows (then consumed).
bool reference(Lexer& lx) {
  const size_t save = lx.At();
  if (lx.Next().kind == Tok::kInt && lx.Next().Keyword("R")) return true;
  lx.Seek(save);
  return false;
}

// The rest of a container whose opening token was read: every reference
// in it, at any depth, under `key`.
void containerRefs(Lexer& lx, Key key, Object& o, Room& room) {
  size_t depth = 1;
  while (depth > 0) {
    const Token t = lx.Next();
    switch (t.kind) {
      case Tok::kEnd:
        return;
      case Tok::kDictOpen:
      case Tok::kArrayOpen:
        ++depth;
        break;
      case Tok::kDictClose:
      case Tok::kArrayClose:
        --depth;
        break;
      case Tok::kInt:
        if (auto num = objectNumber(t.text); reference(lx) && num) addRef(o, *num, key, room);
        break;
      default:
        break;
    }
  }
}

// The rest of a dictionary whose "<<" was read.
void topDictionary(Lexer& lx, Object& o, Room& room) {
  for (;;) {
    Token k = lx.Next();
    if (k.kind == Tok::kEnd || k.kind == Tok::kDictClose) return;
    if (k.kind != Tok::kName) {
      if (k.kind == Tok::kDictOpen || k.kind == Tok::kArrayOpen) containerRefs(lx, Key::kOther, o, room);
      if (k.kind == Tok::kArrayClose) return;
      continue;
    }
    const Key key = keyOf(k.name);
    if (k.name == "Kids") o.has_kids = true;
    if (k.name == "DecodeParms" || k.name == "DP") o.decode_parms = true;
    const Token v = lx.Next();
    switch (v.kind) {
      case Tok::kEnd:
      case Tok::kDictClose:
        return;
      case Tok::kArrayOpen:
        if (k.name == "Filter") {
          for (Token f = lx.Next(); f.kind != Tok::kArrayClose && f.kind != Tok::kEnd; f = lx.Next()) {
            if (f.kind == Tok::kName) {
              addFilter(o, f.name);
            } else {
              o.filter = Filter::kOther;
              if (f.kind == Tok::kDictOpen || f.kind == Tok::kArrayOpen) containerRefs(lx, Key::kOther, o, room);
            }
          }
          break;
        }
        [[fallthrough]];
      case Tok::kDictOpen:
        containerRefs(lx, key, o, room);
        break;
      case Tok::kInt: {
        auto num = objectNumber(v.text);
        if (reference(lx)) {
          if (!num) break;
          addRef(o, *num, key, room);
          if (k.name == "Root") o.root = *num;
          if (k.name == "Length") o.length_ref = *num;
          if (k.name == "Filter") o.filter = Filter::kOther;
        } else if (k.name == "Length") {
          o.length = integer(v.text);
        } else if (k.name == "N") {
          o.n = static_cast<int32_t>(std::clamp<int64_t>(integer(v.text), -1, INT32_MAX));
        } else if (k.name == "First") {
          o.first = static_cast<int32_t>(std::clamp<int64_t>(integer(v.text), -1, INT32_MAX));
        }
        break;
      }
      case Tok::kName:
        if (k.name == "Type") o.type = typeOf(v.name);
        if (k.name == "Filter") addFilter(o, v.name);
        break;
      default:
        break;
    }
  }
}

// One object's value, its first token read.
void objectValue(Lexer& lx, const Token& t, Object& o, Room& room) {
  if (t.kind == Tok::kDictOpen) {
    topDictionary(lx, o, room);
  } else if (t.kind == Tok::kArrayOpen) {
    containerRefs(lx, Key::kOther, o, room);
  } else if (t.kind == Tok::kInt) {
    if (auto num = objectNumber(t.text); reference(lx) && num) addRef(o, *num, Key::kOther, room);
  }
}

// The stream data that starts just past the keyword "stream" at `at`: the
// direct /Length when "endstream" follows it, else up to "endstream". The
// blanks after the data and the search are paid from the budget and go no
// further than it reaches; none once it is spent.
std::string_view streamData(std::string_view bytes, size_t at, int64_t length, Effort& effort) {
  const size_t n = bytes.size();
  if (at > n) at = n;
  if (at < n && bytes[at] == '\r') ++at;
  if (at < n && bytes[at] == '\n') ++at;
  if (length >= 0 && static_cast<uint64_t>(length) <= n - at) {
    size_t end = at + static_cast<size_t>(length);
    size_t k = end;
    while (k < n && k - end < effort.left && white(bytes[k])) ++k;
    effort.Spend(k - end);
    if (bytes.compare(k, 9, "endstream") == 0) return bytes.substr(at, end - at);
  }
  // A search that finds nothing within what is left, where the file goes
  // on, spends the rest and fails.
  const size_t reach = std::min(n - at, effort.left);
  const size_t found = bytes.substr(0, at + reach).find("endstream", at);
  if (found == std::string_view::npos && at + reach < n) {
    effort.Spend(SIZE_MAX);
    return bytes.substr(at, 0);
  }
  const size_t size = found == std::string_view::npos ? reach : found - at;
  effort.Spend(size);
  return bytes.substr(at, size);
}

// Inflates zlib data, at most `cap` bytes of it; what inflated before an
// error is kept.
std::string inflated(std::string_view data, size_t cap) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  while (out.size() < cap) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min(sizeof buf, cap - out.size()));
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - buf));
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

// Decoded bytes of all object streams together: their objects are
// dictionaries, small beside the file.
constexpr size_t kMaxObjectStreamBytes = size_t{16} << 20;

// The rest of a container whose opening token was read.
void skipContainer(Lexer& lx) {
  for (size_t depth = 1; depth > 0;) {
    const Token t = lx.Next();
    if (t.kind == Tok::kEnd) return;
    if (t.kind == Tok::kDictOpen || t.kind == Tok::kArrayOpen) ++depth;
    if (t.kind == Tok::kDictClose || t.kind == Tok::kArrayClose) --depth;
  }
}

// What a cross-reference section's dictionary (a trailer or a
// cross-reference stream's) says.
struct XrefDict {
  int64_t prev = -1, xref_stm = -1, size = 0, length = -1, predictor = 1, columns = 1;
  uint32_t root = kNoObject;
  std::vector<int64_t> w, index;
  Filter filter = Filter::kNone;
};

void integers(Lexer& lx, std::vector<int64_t>& out) {
  for (Token t = lx.Next(); t.kind != Tok::kArrayClose && t.kind != Tok::kEnd; t = lx.Next()) {
    if (t.kind == Tok::kInt) out.push_back(integer(t.text));
    if (t.kind == Tok::kDictOpen || t.kind == Tok::kArrayOpen) skipContainer(lx);
  }
}

// The rest of such a dictionary, its "<<" read.
XrefDict xrefDictionary(Lexer& lx) {
  XrefDict d;
  for (;;) {
    const Token k = lx.Next();
    if (k.kind == Tok::kEnd || k.kind == Tok::kDictClose) return d;
    if (k.kind != Tok::kName) {
      if (k.kind == Tok::kDictOpen || k.kind == Tok::kArrayOpen) skipContainer(lx);
      continue;
    }
    const Token v = lx.Next();
    if (v.kind == Tok::kEnd || v.kind == Tok::kDictClose) return d;
    if (v.kind == Tok::kInt) {
      const int64_t n = integer(v.text);
      const auto num = objectNumber(v.text);
      if (reference(lx)) {
        if (k.name == "Root" && num) d.root = *num;
        if (k.name == "Filter") d.filter = Filter::kOther;
      } else if (k.name == "Prev") {
        d.prev = n;
      } else if (k.name == "XRefStm") {
        d.xref_stm = n;
      } else if (k.name == "Size") {
        d.size = n;
      } else if (k.name == "Length") {
        d.length = n;
      }
    } else if (v.kind == Tok::kName && k.name == "Filter") {
      d.filter = v.name == "FlateDecode" ? Filter::kFlate : Filter::kOther;
    } else if (v.kind == Tok::kArrayOpen && (k.name == "W" || k.name == "Index")) {
      integers(lx, k.name == "W" ? d.w : d.index);
    } else if (v.kind == Tok::kArrayOpen && k.name == "Filter") {
      Object o;
      for (Token f = lx.Next(); f.kind != Tok::kArrayClose && f.kind != Tok::kEnd; f = lx.Next()) {
        if (f.kind == Tok::kName) addFilter(o, f.name);
        if (f.kind == Tok::kDictOpen || f.kind == Tok::kArrayOpen) skipContainer(lx), o.filter = Filter::kOther;
      }
      d.filter = o.filter;
    } else if (v.kind == Tok::kDictOpen && k.name == "DecodeParms") {
      for (Token p = lx.Next(); p.kind != Tok::kDictClose && p.kind != Tok::kEnd; p = lx.Next()) {
        if (p.kind == Tok::kDictOpen || p.kind == Tok::kArrayOpen) {
          skipContainer(lx);
          continue;
        }
        if (p.kind != Tok::kName) continue;
        const Token pv = lx.Next();
        if (pv.kind == Tok::kDictClose || pv.kind == Tok::kEnd) break;
        if (pv.kind == Tok::kDictOpen || pv.kind == Tok::kArrayOpen) skipContainer(lx);
        if (pv.kind != Tok::kInt) continue;
        if (p.name == "Predictor") d.predictor = integer(pv.text);
        if (p.name == "Columns") d.columns = integer(pv.text);
        if (p.name == "Colors" || p.name == "BitsPerComponent") d.predictor = integer(pv.text) == 1 || integer(pv.text) == 8 ? d.predictor : -1;
      }
    } else if (v.kind == Tok::kDictOpen || v.kind == Tok::kArrayOpen) {
      skipContainer(lx);
    }
  }
}

// Rows of PNG predictor bytes (one colour, eight bits) undone; none for
// another predictor.
std::optional<std::string> unpredicted(std::string_view in, int64_t predictor, int64_t columns) {
  if (predictor == 1) return std::string(in);
  if (predictor < 10 || predictor > 15 || columns < 1 || columns > (1 << 16)) return std::nullopt;
  const size_t width = static_cast<size_t>(columns);
  std::string out, prev(width, '\0');
  for (size_t at = 0; at + width + 1 <= in.size(); at += width + 1) {
    std::string row(in.substr(at + 1, width));
    const auto f = static_cast<unsigned char>(in[at]);
    for (size_t i = 0; i < width; ++i) {
      const int a = i ? static_cast<unsigned char>(row[i - 1]) : 0, b = static_cast<unsigned char>(prev[i]),
                c = i ? static_cast<unsigned char>(prev[i - 1]) : 0;
      int add = 0;
      if (f == 1) add = a;
      if (f == 2) add = b;
      if (f == 3) add = (a + b) / 2;
      if (f == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      if (f > 4) return std::nullopt;
      row[i] = static_cast<char>(static_cast<unsigned char>(row[i]) + add);
    }
    out += row;
    prev = std::move(row);
  }
  return out;
}

// Where the cross-reference sections put each object: offsets of objects
// written whole (type 1), free numbers (type 0), packed ones (type 2).
struct Xref {
  struct Entry {
    uint8_t type;
    uint64_t offset;
  };
  std::unordered_map<uint32_t, Entry> entries;
  uint32_t root = kNoObject;
};

// Decoded bytes of all cross-reference streams together.
constexpr size_t kMaxXrefStreamBytes = size_t{16} << 20;

// The sections from the last "startxref" back by /Prev (a newer section's
// entry wins); none when any of them does not read.
std::optional<Xref> readXref(std::string_view bytes, size_t room, Effort& effort) {
  const size_t mark = bytes.rfind("startxref");
  if (mark == std::string_view::npos) return std::nullopt;
  Lexer at(bytes, effort, mark + 9);
  const Token first = at.Next();
  if (first.kind != Tok::kInt) return std::nullopt;
  Xref x;
  size_t inflate_left = kMaxXrefStreamBytes;
  std::vector<int64_t> todo{integer(first.text)};
  std::unordered_set<int64_t> seen;
  auto add = [&](int64_t num, uint8_t type, uint64_t offset) {
    if (num < 0 || num > kMaxObjectNumber || x.entries.size() >= room) return;
    x.entries.try_emplace(static_cast<uint32_t>(num), Xref::Entry{type, offset});
  };
  auto follow = [&](const XrefDict& d) {
    if (x.root == kNoObject) x.root = d.root;
    if (d.prev >= 0) todo.push_back(d.prev);
    if (d.xref_stm >= 0) todo.push_back(d.xref_stm);  // read before /Prev
  };
  while (!todo.empty()) {
    const int64_t off = todo.back();
    todo.pop_back();
    if (off < 0 || static_cast<uint64_t>(off) >= bytes.size() || !seen.insert(off).second) return std::nullopt;
    if (seen.size() > 1024) return std::nullopt;
    Lexer lx(bytes, effort, static_cast<size_t>(off));
    const Token head = lx.Next();
    if (head.Keyword("xref")) {
      for (;;) {
        const Token start = lx.Next();
        if (start.Keyword("trailer")) {
          if (lx.Next().kind != Tok::kDictOpen) return std::nullopt;
          follow(xrefDictionary(lx));
          break;
        }
        const Token count = lx.Next();
        if (start.kind != Tok::kInt || count.kind != Tok::kInt) return std::nullopt;
        const int64_t from = integer(start.text), n = integer(count.text);
        if (from < 0 || n < 0 || static_cast<uint64_t>(n) > bytes.size() / 18) return std::nullopt;
        for (int64_t i = 0; i < n; ++i) {
          const Token o = lx.Next(), g = lx.Next(), k = lx.Next();
          if (o.kind != Tok::kInt || g.kind != Tok::kInt || !(k.Keyword("n") || k.Keyword("f"))) return std::nullopt;
          add(from + i, k.Keyword("n") ? 1 : 0, static_cast<uint64_t>(std::max<int64_t>(integer(o.text), 0)));
        }
      }
      continue;
    }
    const Token gen = lx.Next(), obj = lx.Next();
    if (head.kind != Tok::kInt || gen.kind != Tok::kInt || !obj.Keyword("obj") || lx.Next().kind != Tok::kDictOpen)
      return std::nullopt;
    const XrefDict d = xrefDictionary(lx);
    const Token s = lx.Next();
    if (!s.Keyword("stream") || d.filter == Filter::kOther || d.w.size() != 3) return std::nullopt;
    const std::string_view data = streamData(bytes, s.end, d.length, effort);
    // Sections may share their data: each pays for what it walks (and
    // unpacks) from the one budget of the scan, and reads it in place.
    if (!effort.Spend(data.size())) return std::nullopt;
    std::string decoded;
    std::string_view rows = data;
    if (d.filter == Filter::kFlate) rows = decoded = inflated(data, inflate_left);
    if (d.predictor != 1) {
      auto undone = unpredicted(rows, d.predictor, d.columns);
      if (!undone) return std::nullopt;
      rows = decoded = std::move(*undone);
    }
    inflate_left -= std::min(inflate_left, rows.size());
    size_t width = 0;
    for (int64_t w : d.w) {
      if (w < 0 || w > 8) return std::nullopt;
      width += static_cast<size_t>(w);
    }
    if (width == 0) return std::nullopt;
    std::vector<int64_t> index = d.index.empty() ? std::vector<int64_t>{0, d.size} : d.index;
    size_t row = 0;
    for (size_t i = 0; i + 1 < index.size(); i += 2) {
      for (int64_t k = 0; k < index[i + 1] && (row + 1) * width <= rows.size(); ++k, ++row) {
        uint64_t field[3] = {d.w[0] == 0 ? 1u : 0u, 0, 0};
        size_t at = row * width;
        for (int f = 0; f < 3; ++f) {
          if (d.w[f] == 0) continue;
          field[f] = 0;
          for (int64_t b = 0; b < d.w[f]; ++b) field[f] = field[f] << 8 | static_cast<unsigned char>(rows[at++]);
        }
        if (field[0] <= 2) add(index[i] + k, static_cast<uint8_t>(field[0]), field[1]);
      }
    }
    follow(d);
  }
  return x;
}

class Document {
 public:
  // Four readings of the file and of what its object streams unpack to.
  explicit Document(std::string_view bytes) : effort_{4 * (bytes.size() + kMaxObjectStreamBytes)} {
    // The objects where the cross-reference sections put them, as the
    // reader finds them; a file whose sections do not lead to its catalog
    // is read as the reader rebuilds one, object by object.
    if (auto x = readXref(bytes, room_.objects, effort_); !x || !fromXref(bytes, *x)) {
      top_.clear();
      root_ = last_catalog_ = kNoObject;
      room_ = Room{};
      scan(bytes);
    }
    unpack();
  }

  size_t Scanned() const { return effort_.gone; }

  PDFWork Work() {
    PDFWork w;
    // The trailer's /Root, else the last catalog the file holds.
    uint32_t root = root_;
    const Object* catalog = find(root);
    if (!catalog || catalog->type != Type::kCatalog) {
      const uint32_t last = last_catalog_ != kNoObject ? last_catalog_ : last_packed_catalog_;
      if (last != kNoObject) root = last, catalog = find(last);
    }
    if (!catalog) return w;
    cost(root, *catalog, w, false);
    // The page tree: its nodes and pages, by /Kids from the catalog's /Pages.
    std::vector<uint32_t> todo;
    for (const Ref& r : catalog->refs)
      if (r.Under() == Key::kPages) todo.push_back(r.To());
    std::unordered_set<uint32_t> tree;
    std::vector<uint32_t> reached;
    while (!todo.empty()) {
      const uint32_t id = todo.back();
      todo.pop_back();
      const Object* node = find(id);
      if (!node || !tree.insert(id).second) continue;
      const bool page = node->type == Type::kPage || !node->has_kids;
      if (page) ++w.Pages;
      for (const Ref& r : node->refs) {
        const Key k = r.Under();
        if (k == Key::kKids && !page) todo.push_back(r.To());
        if (k == Key::kContents || k == Key::kResources || k == Key::kAnnots) reached.push_back(r.To());
      }
      cost(id, *node, w, false);
    }
    // What the pages read, and all it refers to; a page reached again (an
    // annotation's /P) stays as the tree reads it.
    std::unordered_set<uint32_t> seen;
    while (!reached.empty()) {
      const uint32_t id = reached.back();
      reached.pop_back();
      if (tree.count(id) || !seen.insert(id).second) continue;
      const Object* o = find(id);
      if (!o) continue;
      for (const Ref& r : o->refs) reached.push_back(r.To());
      cost(id, *o, w);
    }
    return w;
  }

 private:
  const Object* find(uint32_t id) const {
    if (auto it = top_.find(id); it != top_.end()) return &it->second;
    if (auto it = packed_.find(id); it != packed_.end()) return &it->second;
    return nullptr;
  }

  // The stream bytes the reader decodes for an object: its own data (none
  // for a dictionary the reader only looks up, as the catalog and the page
  // tree), or the object stream it is packed in, each counted once.
  void cost(uint32_t id, const Object& o, PDFWork& w, bool own_data = true) {
    const bool packed = o.packed_in != kNoObject;
    if (!packed && !own_data) return;
    const uint32_t holder = packed ? o.packed_in : id;
    const Object* s = packed ? find(holder) : &o;
    if (s && s->stream && costed_.insert(holder).second) w.StreamBytes += s->data.size();
  }

  void keep(std::unordered_map<uint32_t, Object>& into, uint32_t num, Object&& o) {
    if (room_.objects == 0) return;
    --room_.objects;
    into[num] = std::move(o);
  }

  // The objects written whole at the offsets the sections give; false
  // when /Root names none of them nor a packed one.
  bool fromXref(std::string_view bytes, const Xref& x) {
    auto length = [&](uint32_t ref) -> int64_t {
      auto it = x.entries.find(ref);
      if (it == x.entries.end() || it->second.type != 1 || it->second.offset >= bytes.size()) return -1;
      Lexer lx(bytes, effort_, static_cast<size_t>(it->second.offset));
      const Token num = lx.Next(), gen = lx.Next(), obj = lx.Next(), v = lx.Next();
      if (num.kind != Tok::kInt || gen.kind != Tok::kInt || !obj.Keyword("obj") || v.kind != Tok::kInt) return -1;
      return integer(v.text);
    };
    bool packed_root = false;
    std::vector<std::pair<uint64_t, uint32_t>> whole;
    for (const auto& [num, e] : x.entries) {
      if (e.type == 2 && num == x.root) packed_root = true;
      if (e.type == 1 && e.offset < bytes.size()) whole.push_back({e.offset, num});
    }
    // In file order, each object read once; one the sections place inside
    // another is left out.
    std::sort(whole.begin(), whole.end());
    size_t covered = 0;
    std::unordered_map<uint32_t, int64_t> lengths;
    auto length_of = [&](uint32_t ref) {
      auto [it, added] = lengths.try_emplace(ref, -1);
      if (added) it->second = length(ref);
      return it->second;
    };
    for (const auto& [offset, num] : whole) {
      if (offset < covered) continue;
      Lexer lx(bytes, effort_, static_cast<size_t>(offset));
      const Token n = lx.Next(), gen = lx.Next(), obj = lx.Next();
      if (n.kind != Tok::kInt || gen.kind != Tok::kInt || !obj.Keyword("obj") || objectNumber(n.text) != num) continue;
      Object o;
      objectValue(lx, lx.Next(), o, room_);
      covered = lx.At();
      if (const Token s = lx.Next(); s.Keyword("stream")) {
        o.stream = true;
        o.data = streamData(bytes, s.end, o.length >= 0 ? o.length : o.length_ref != kNoObject ? length_of(o.length_ref) : -1,
                            effort_);
        covered = static_cast<size_t>(o.data.data() + o.data.size() - bytes.data());
      }
      keep(top_, num, std::move(o));
    }
    root_ = x.root;
    return top_.count(root_) > 0 || packed_root;
  }

  // Every "<num> <gen> obj" of the file (a later one replacing an earlier
  // one of the same number) and the trailers' /Root.
  void scan(std::string_view bytes) {
    Lexer lx(bytes, effort_);
    Token prev2, prev1;
    for (Token t = lx.Next(); t.kind != Tok::kEnd && room_.objects > 0; t = lx.Next()) {
      if (t.Keyword("obj") && prev2.kind == Tok::kInt && prev1.kind == Tok::kInt) {
        const auto num = objectNumber(prev2.text);
        Object o;
        objectValue(lx, lx.Next(), o, room_);
        const size_t after = lx.At();
        const Token s = lx.Next();
        if (s.Keyword("stream")) {
          o.stream = true;
          o.data = streamData(bytes, s.end, o.length, effort_);
          lx.Seek(static_cast<size_t>(o.data.data() + o.data.size() - bytes.data()));
        } else {
          lx.Seek(after);
        }
        if (num) {
          if (o.type == Type::kXRef && o.root != kNoObject) root_ = o.root;
          if (o.type == Type::kCatalog) last_catalog_ = *num;
          keep(top_, *num, std::move(o));
        }
        prev2 = prev1 = Token{};
        continue;
      }
      if (t.Keyword("trailer")) {
        if (Token d = lx.Next(); d.kind == Tok::kDictOpen) {
          Object trailer;
          topDictionary(lx, trailer, room_);
          if (trailer.root != kNoObject) root_ = trailer.root;
        }
        prev2 = prev1 = Token{};
        continue;
      }
      if (t.Keyword("stream")) {  // data outside any object: skipped
        const std::string_view data = streamData(bytes, t.end, -1, effort_);
        lx.Seek(static_cast<size_t>(data.data() + data.size() - bytes.data()));
      }
      prev2 = std::move(prev1);
      prev1 = std::move(t);
    }
  }

  // The objects packed in Flate object streams, those the file also
  // writes whole left out.
  void unpack() {
    // In file order: a later stream's object replaces an earlier one's.
    std::vector<std::pair<const char*, uint32_t>> streams;
    for (const auto& [id, s] : top_)
      if (s.type == Type::kObjStm && s.stream && s.filter == Filter::kFlate && !s.decode_parms && s.n > 0 &&
          s.first >= 0)
        streams.push_back({s.data.data(), id});
    std::sort(streams.begin(), streams.end());
    size_t budget = kMaxObjectStreamBytes;
    for (const auto& [_, id] : streams) {
      if (budget == 0) break;
      const Object& s = top_.at(id);
      const std::string body = inflated(s.data, budget);
      budget -= body.size();
      Lexer head(body, effort_);
      std::vector<std::pair<uint32_t, size_t>> entries;
      for (int32_t i = 0; i < s.n; ++i) {
        const Token num = head.Next(), off = head.Next();
        if (num.kind != Tok::kInt || off.kind != Tok::kInt) break;
        const auto n = objectNumber(num.text), o = objectNumber(off.text);
        if (!n || !o) break;
        entries.push_back({*n, static_cast<size_t>(s.first) + *o});
      }
      for (const auto& [num, at] : entries) {
        if (at >= body.size() || top_.count(num)) continue;
        Lexer lx(body, effort_, at);
        Object o;
        objectValue(lx, lx.Next(), o, room_);
        o.packed_in = id;
        if (o.type == Type::kCatalog) last_packed_catalog_ = num;
        keep(packed_, num, std::move(o));
      }
    }
  }

  Room room_;
  Effort effort_;
  std::unordered_map<uint32_t, Object> top_, packed_;
  uint32_t root_ = kNoObject, last_catalog_ = kNoObject, last_packed_catalog_ = kNoObject;
  std::unordered_set<uint32_t> costed_;
};

}  // namespace

PDFWork ScanPDFWork(std::string_view bytes) {
  Document doc(bytes);
  PDFWork w = doc.Work();
  w.Scanned = doc.Scanned();
  return w;
}

}  // namespace vantri::ostrel::knowledge
