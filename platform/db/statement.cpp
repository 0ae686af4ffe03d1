#include "platform/db/statement.h"

#include <cctype>

namespace vantri::db {

RowsBuilder::RowsBuilder(std::vector<std::string> columns) {
  rows_.columns_ = std::make_shared<const std::vector<std::string>>(std::move(columns));
}

void RowsBuilder::SetColumnTypes(std::vector<std::string> types) {
  rows_.types_ = std::make_shared<const std::vector<std::string>>(std::move(types));
}

void RowsBuilder::SetColumnOrigins(std::vector<ColumnOrigin> origins) {
  rows_.origins_ = std::make_shared<const std::vector<ColumnOrigin>>(std::move(origins));
}

void RowsBuilder::BeginRow() {
  Row r;
  r.columns_ = rows_.columns_;
  r.fields_.reserve(rows_.columns_->size());
  rows_.rows_.push_back(std::move(r));
}

void RowsBuilder::Add(Value v) { rows_.rows_.back().fields_.push_back({std::move(v), {}}); }

void RowsBuilder::Add(Value v, std::string text) {
  if (std::holds_alternative<std::string>(v) || IsNull(v)) {
    rows_.rows_.back().fields_.push_back({std::move(v), {}});
  } else {
    rows_.rows_.back().fields_.push_back({std::move(v), std::move(text), true});
  }
}

Rows RowsBuilder::Finish() && { return std::move(rows_); }

namespace detail {

CancelHook::CancelHook(const ctx::Context& ctx, std::function<void()> on_stop) {
  auto fired = fired_;
  cb_.emplace(ctx.StopToken(), std::function<void()>([fired, f = std::move(on_stop)] {
                fired->store(true);
                f();
              }));
}

namespace {

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

class Scanner {
 public:
  Scanner(Dialect d, std::string_view s) : d_(d), s_(s) {}

  // Skips white space and comments; false at the end of the text.
  bool SkipBlank() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (IsLineComment()) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && Peek(1) == '*') {
        SkipBlockComment();
      } else {
        return true;
      }
    }
    return false;
  }

  bool IsLineComment() const {
    if (s_[i_] == '-' && Peek(1) == '-') {
      // MySQL wants white space after "--"; "1--1" is arithmetic there.
      if (d_ != Dialect::MySQL) return true;
      char n = Peek(2);
      return n == '\0' || std::isspace(static_cast<unsigned char>(n)) || std::iscntrl(static_cast<unsigned char>(n));
    }
    return d_ == Dialect::MySQL && s_[i_] == '#';
  }

  void SkipBlockComment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && Peek(1) == '*') {
        ++depth;
        i_ += 2;
        // Only PostgreSQL nests block comments.
        if (d_ != Dialect::Postgres && depth > 1) depth = 1;
      } else if (s_[i_] == '*' && Peek(1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // Skips a quoted text or identifier starting at i_, closed by `close`.
  void SkipQuoted(char close, bool backslash) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (backslash && c == '\\') {
        i_ += 2;
      } else if (c == close) {
        if (Peek(1) == close && close != ']') {
          i_ += 2;  // doubled quote
        } else {
          ++i_;
          return;
        }
      } else {
        ++i_;
      }
    }
  }

  // PostgreSQL $tag$...$tag$; false when i_ does not start one.
  bool SkipDollarQuoted() {
    if (i_ > 0 && IdentChar(s_[i_ - 1])) return false;
    size_t j = i_ + 1;
    if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) return false;  // $1
    while (j < s_.size() && IdentChar(s_[j]) && s_[j] != '$') ++j;
    if (j >= s_.size() || s_[j] != '$') return false;
    std::string_view tag = s_.substr(i_, j - i_ + 1);
    size_t end = s_.find(tag, j + 1);
    i_ = end == std::string_view::npos ? s_.size() : end + tag.size();
    return true;
  }

  char Peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  Dialect d_;
  std::string_view s_;
  size_t i_ = 0;
};

void AppendPlaceholder(Dialect d, std::string& out, size_t& n) {
  ++n;
  if (d == Dialect::Postgres) {
    out += '$';
    out += std::to_string(n);
  } else {
    out += '?';
  }
}

}  // namespace

std::string FirstKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t start = i;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) ++i;
  return text::ToUpper(sql.substr(start, i - start));
}

Result<Statement> Rewrite(Dialect d, std::string_view sql, const Args& args, bool keep_marks) {
  Statement st;
  st.sql.reserve(sql.size() + 16);
  Scanner sc(d, sql);
  size_t arg = 0, placeholders = 0, numbered = 0;
  bool significant = false;
  size_t copied = 0;  // sql[copied, sc.i_) is still to be copied
  auto flush = [&](size_t upto) {
    st.sql.append(sql.substr(copied, upto - copied));
    copied = upto;
  };
  const std::string_view& s = sql;
  while (sc.i_ < s.size()) {
    char c = s[sc.i_];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++sc.i_;
    } else if (sc.IsLineComment()) {
      while (sc.i_ < s.size() && s[sc.i_] != '\n') ++sc.i_;
    } else if (c == '/' && sc.Peek(1) == '*') {
      sc.SkipBlockComment();
    } else if (c == '\'') {
      bool escapes = d == Dialect::MySQL ||
                     (d == Dialect::Postgres && sc.i_ > 0 && (s[sc.i_ - 1] == 'E' || s[sc.i_ - 1] == 'e') &&
                      (sc.i_ < 2 || !IdentChar(s[sc.i_ - 2])));
      sc.SkipQuoted('\'', escapes);
      significant = true;
    } else if (c == '"') {
      sc.SkipQuoted('"', d == Dialect::MySQL);
      significant = true;
    } else if (c == '`' && d != Dialect::Postgres) {
      sc.SkipQuoted('`', false);
      significant = true;
    } else if (c == '[' && d == Dialect::SQLite) {
      sc.SkipQuoted(']', false);
      significant = true;
    } else if (c == '$' && d == Dialect::Postgres && sc.SkipDollarQuoted()) {
      significant = true;
    } else if (c == ';') {
      size_t semi = sc.i_;
      ++sc.i_;
      while (sc.SkipBlank()) {
        if (s[sc.i_] != ';') return Fail(ErrMultipleStatements());
        ++sc.i_;
      }
      flush(semi);
      copied = s.size();
      break;
    } else if (c == '?' && keep_marks) {
      ++sc.i_;
      significant = true;
    } else if (c == '?') {
      flush(sc.i_);
      ++sc.i_;
      copied = sc.i_;
      ++placeholders;
      if (arg >= args.size()) {
        ++arg;
        continue;
      }
      const Arg& a = args[arg++];
      if (!a.IsList()) {
        AppendPlaceholder(d, st.sql, numbered);
        st.values.push_back(&a.value());
      } else if (a.list().empty()) {
        st.sql += "(NULL)";
      } else {
        st.sql += '(';
        for (size_t k = 0; k < a.list().size(); ++k) {
          if (k) st.sql += ", ";
          AppendPlaceholder(d, st.sql, numbered);
          st.values.push_back(&a.list()[k]);
        }
        st.sql += ')';
      }
      significant = true;
    } else {
      ++sc.i_;
      significant = true;
    }
  }
  flush(std::max(copied, std::min(sc.i_, s.size())));
  if (!significant) return Fail(NewError("db: empty statement"));
  if (placeholders != args.size())
    return Fail(NewError("db: statement has " + std::to_string(placeholders) + " placeholders but " +
                         std::to_string(args.size()) + " arguments"));
  return st;
}

}  // namespace detail
}  // namespace vantri::db
