/*
 * Turns a text with `?` marks into what a driver of the given dialect takes, and assembles result
 * rows. Rewrite gets a ParsedStatement from a process-wide cache or, for a long text, from
 * ParseStatement directly, and Place joins it with one call's arguments. The reading depends only
 * on text, dialect and keep_marks, so calls and threads can share it, while argument counts and
 * lists are settled per call. A RowsBuilder is given its columns first, then BeginRow ahead of
 * each row's Add calls, and Finish last.
 */
#include "platform/db/statement.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/db/rewrite_cache.h"

namespace vantri::db {

RowsBuilder::RowsBuilder(std::vector<std::string> columns) {
  rows_.columns_ = std::make_shared<const std::vector<std::string>>(std::move(columns));
}

RowsBuilder::RowsBuilder(std::shared_ptr<const std::vector<std::string>> columns) {
  rows_.columns_ = std::move(columns);
}

void RowsBuilder::SetColumnTypes(std::vector<std::string> types) {
  rows_.types_ = std::make_shared<const std::vector<std::string>>(std::move(types));
}

void RowsBuilder::SetColumnTypes(std::shared_ptr<const std::vector<std::string>> types) {
  rows_.types_ = std::move(types);
}

void RowsBuilder::SetColumnOrigins(std::vector<ColumnOrigin> origins) {
  rows_.origins_ = std::make_shared<const std::vector<ColumnOrigin>>(std::move(origins));
}

void RowsBuilder::SetColumnOrigins(std::shared_ptr<const std::vector<ColumnOrigin>> origins) {
  rows_.origins_ = std::move(origins);
}

void RowsBuilder::BeginRow() {
  Row r;
  // Rows share the column names by pointer; none holds a copy.
  r.columns_ = rows_.columns_;
  r.fields_.reserve(rows_.columns_->size());
  rows_.rows_.push_back(std::move(r));
}

// Appends to the latest row, so BeginRow must have been called: back() on no rows is undefined.
void RowsBuilder::Add(Value v) { rows_.rows_.back().fields_.push_back({std::move(v), {}}); }

void RowsBuilder::Add(Value v, std::string text) {
  // Text and NULL drop the second argument, since the value says it all; an integer 7 sent as "7"
  // keeps both, with the flag set.
  if (std::holds_alternative<std::string>(v) || IsNull(v)) {
    rows_.rows_.back().fields_.push_back({std::move(v), {}});
  } else {
    rows_.rows_.back().fields_.push_back({std::move(v), std::move(text), true});
  }
}

Rows RowsBuilder::Finish() && { return std::move(rows_); }

namespace detail {

CancelHook::CancelHook(const ctx::Context& ctx, std::function<void()> on_stop) {
  // The callback holds its own reference to the flag. If a stop was already requested, emplace
  // runs the callback at once on this thread, so whatever on_stop uses must be ready before
  // construction.
  auto fired = fired_;
  cb_.emplace(ctx.StopToken(), std::function<void()>([fired, f = std::move(on_stop)] {
                // Set before on_stop runs, so code that on_stop wakes already sees Fired() as
                // true.
                fired->store(true);
                f();
              }));
}

namespace {

// Bytes with the high bit set count too, which keeps UTF-8 letters inside a name.
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// A cursor that ParseStatement also moves by hand. Each skip expects i_ on the opening character,
// and an unclosed quote or comment runs to the end of the text instead of being an error.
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
        // A backslash as the last character leaves i_ one past the size, so callers compare with <
        // and not with !=.
        i_ += 2;
      } else if (c == close) {
        // A bracketed SQLite name has no doubled form: its first ] ends it.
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
    // A $ within a name, as in a$b$, opens no quote.
    if (i_ > 0 && IdentChar(s_[i_ - 1])) return false;
    size_t j = i_ + 1;
    if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) return false;  // $1
    while (j < s_.size() && IdentChar(s_[j]) && s_[j] != '$') ++j;
    if (j >= s_.size() || s_[j] != '$') return false;
    // The tag includes both dollar signs, so `$$` is a tag of two characters, and only the
    // identical tag closes the quote.
    std::string_view tag = s_.substr(i_, j - i_ + 1);
    size_t end = s_.find(tag, j + 1);
    i_ = end == std::string_view::npos ? s_.size() : end + tag.size();
    return true;
  }

  // Gives NUL past the end, so looking ahead needs no bounds check.
  char Peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  Dialect d_;
  std::string_view s_;
  size_t i_ = 0;
};

void AppendPlaceholder(Dialect d, std::string& out, size_t& n) {
  ++n;
  if (d == Dialect::Postgres) {
    // Room for "$" and the 20 digits of the largest 64-bit number, so to_chars cannot run out of
    // space.
    char buf[24];
    buf[0] = '$';
    auto res = std::to_chars(buf + 1, buf + sizeof buf, n);
    out.append(buf, res.ptr);
  } else {
    out += '?';
  }
}

// The statement for these arguments from what was read of its text.
Result<Statement> Place(Dialect d, std::string_view sql, const ParsedStatement& p, const Args& args) {
  switch (p.outcome) {
    case ParsedStatement::Outcome::MultipleStatements:
      return Fail(ErrMultipleStatements());
    case ParsedStatement::Outcome::Empty:
      return Fail(NewError("db: empty statement"));
    case ParsedStatement::Outcome::Ok:
      break;
  }
  // A list counts as one argument however many items it has, so this compares marks with arguments
  // and not with values.
  if (p.marks.size() != args.size())
    return Fail(NewError("db: statement has " + std::to_string(p.marks.size()) + " placeholders but " +
                         std::to_string(args.size()) + " arguments"));
  Statement st;
  st.values.reserve(args.size());
  if (std::none_of(args.begin(), args.end(), [](const Arg& a) { return a.IsList(); })) {
    st.sql = p.scalar_sql;
    for (const Arg& a : args) st.values.push_back(&a.value());
    return st;
  }
  st.sql.reserve(sql.size() + 16);
  size_t from = 0, numbered = 0;
  for (size_t k = 0; k < args.size(); ++k) {
    // Marks are offsets into sql, which must be the very text p was read from. With "x IN ? AND y
    // = ?" the marks are 5 and 15: a list of three copies "x IN ", writes "($1, $2, $3)", goes on
    // from 6 with " AND y = " and writes "$4".
    const size_t mark = p.marks[k];
    st.sql.append(sql.substr(from, mark - from));
    from = mark + 1;
    const Arg& a = args[k];
    if (!a.IsList()) {
      AppendPlaceholder(d, st.sql, numbered);
      st.values.push_back(&a.value());
    } else if (a.list().empty()) {
      // `x IN (NULL)` is true for no x. No value is pushed and no number used up, so the next
      // placeholder still matches its value.
      st.sql += "(NULL)";
    } else {
      st.sql += '(';
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (i) st.sql += ", ";
        AppendPlaceholder(d, st.sql, numbered);
        st.values.push_back(&a.list()[i]);
      }
      st.sql += ')';
    }
  }
  st.sql.append(sql.substr(from, p.end - from));
  return st;
}

// Process-wide: the reading of each recent text, in shards of their own
// lock, each shard least-recently-used first out.
class RewriteCache {
 public:
  std::shared_ptr<const ParsedStatement> Get(Dialect d, bool keep_marks, std::string_view sql) {
    const auto tag = static_cast<uint8_t>(static_cast<unsigned>(d) * 2 + (keep_marks ? 1 : 0));
    // Mixing in the tag gives one text a different hash for each dialect and keep_marks setting.
    const size_t hash = std::hash<std::string_view>{}(sql) ^ (size_t{tag} * 0x9e3779b97f4a7c15ULL);
    Shard& sh = shards_[(hash >> 56) % kShards];
    const Key key{hash, tag, sql};
    {
      std::lock_guard lock(sh.mu);
      if (auto it = sh.index.find(key); it != sh.index.end()) {
        // splice relinks the node without moving it, so the iterator in the index stays valid.
        sh.lru.splice(sh.lru.begin(), sh.lru, it->second);
        ++sh.hits;
        return it->second->parsed;
      }
      ++sh.misses;
    }
    // Parsed without the lock, so a long text does not hold up the shard. Two threads may thus
    // miss on the same text; the second lookup below makes the later one take the entry already
    // stored.
    auto parsed = std::make_shared<const ParsedStatement>(ParseStatement(d, sql, keep_marks));
    const size_t bytes = sql.size() + parsed->scalar_sql.size() + parsed->marks.size() * sizeof(size_t) + kEntryCharge;
    std::lock_guard lock(sh.mu);
    if (auto it = sh.index.find(key); it != sh.index.end()) return it->second->parsed;  // read meanwhile
    sh.lru.push_front(Entry{std::string(sql), tag, hash, bytes, parsed});
    // This key must view the entry's own copy of the text, which stays put in its list node; the
    // caller's sql may be gone after the call.
    sh.index.emplace(Key{hash, tag, sh.lru.front().sql}, sh.lru.begin());
    sh.bytes += bytes;
    // Ends at the latest when the shard is empty, as bytes is then 0. The local parsed keeps the
    // result alive even if its own entry is dropped.
    while (sh.lru.size() > kShardEntries || sh.bytes > kShardBytes) {
      const Entry& last = sh.lru.back();
      // Erased before pop_back, since the key in the index views the text of that entry.
      sh.index.erase(Key{last.hash, last.tag, last.sql});
      sh.bytes -= last.bytes;
      sh.lru.pop_back();
    }
    return parsed;
  }

  RewriteCacheStats Stats() {
    RewriteCacheStats out;
    for (Shard& sh : shards_) {
      // Shards are locked one at a time, so under load the sums are not a picture of a single
      // moment.
      std::lock_guard lock(sh.mu);
      out.entries += sh.lru.size();
      out.bytes += sh.bytes;
      out.hits += sh.hits;
      out.misses += sh.misses;
    }
    return out;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardEntries = kRewriteCacheEntries / kShards;
  static constexpr size_t kShardBytes = kRewriteCacheBytes / kShards;
  // The nodes, control block and reading beside the text and its marks.
  static constexpr size_t kEntryCharge = 256;
  static_assert(kShardBytes >= 4 * (2 * kRewriteCacheLongest + kEntryCharge));

  struct Entry {
    std::string sql;
    uint8_t tag;
    size_t hash;
    size_t bytes;
    std::shared_ptr<const ParsedStatement> parsed;
  };
  struct Key {
    size_t hash;
    uint8_t tag;
    std::string_view sql;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
  };
  // Tag and text decide equality; two texts that share a hash stay separate entries.
  struct KeyEq {
    bool operator()(const Key& a, const Key& b) const { return a.tag == b.tag && a.sql == b.sql; }
  };
  struct Shard {
    // Guards all the other members of the shard.
    std::mutex mu;
    std::list<Entry> lru;  // most recently used first; the keys point into its texts
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash, KeyEq> index;
    size_t bytes = 0;
    uint64_t hits = 0, misses = 0;
  };
  Shard shards_[kShards];
};

// Never destroyed: statements may run on other threads while the process ends.
RewriteCache& TheRewriteCache() {
  static RewriteCache* cache = new RewriteCache;
  return *cache;
}

}  // namespace

// "(select 1)" gives "SELECT". Comments are not skipped, so a text that opens with one yields no
// letters.
std::string FirstKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t start = i;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) ++i;
  return text::ToUpper(sql.substr(start, i - start));
}

// Finds the marks outside quotes and comments in one pass, then builds scalar_sql from their
// offsets. Callers must look at outcome first: on a refusal marks may be partly filled and
// scalar_sql is not built.
ParsedStatement ParseStatement(Dialect d, std::string_view sql, bool keep_marks) {
  ParsedStatement p;
  p.end = sql.size();
  Scanner sc(d, sql);
  bool significant = false;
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
      // In PostgreSQL a backslash escapes only in E'...', and the E must stand alone: in LIKE'a'
      // it ends a longer word, so the quote is a plain one.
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
      // Elsewhere [ is ordinary text; in a PostgreSQL subscript a `?` is still a placeholder.
      sc.SkipQuoted(']', false);
      significant = true;
    } else if (c == '$' && d == Dialect::Postgres && sc.SkipDollarQuoted()) {
      significant = true;
    } else if (c == ';') {
      // The statement ends at its first semicolon: "SELECT 1; -- done\n;" gives end 8. Only
      // blanks, comments and more semicolons may follow.
      size_t semi = sc.i_;
      ++sc.i_;
      while (sc.SkipBlank()) {
        if (s[sc.i_] != ';') {
          p.outcome = ParsedStatement::Outcome::MultipleStatements;
          return p;
        }
        ++sc.i_;
      }
      p.end = semi;
      break;
    } else if (c == '?' && keep_marks) {
      ++sc.i_;
      significant = true;
    } else if (c == '?') {
      p.marks.push_back(sc.i_);
      ++sc.i_;
      significant = true;
    } else {
      // Also takes a $ that opened no quote, as in $1; SkipDollarQuoted leaves i_ unmoved when it
      // returns false.
      ++sc.i_;
      significant = true;
    }
  }
  // Reached by blanks, comments or a lone ";", none of which sets the flag.
  if (!significant) {
    p.outcome = ParsedStatement::Outcome::Empty;
    return p;
  }
  // A mark grows by at most three characters up to $999; beyond that the string may simply
  // reallocate.
  p.scalar_sql.reserve(p.end + p.marks.size() * (d == Dialect::Postgres ? 3 : 0));
  size_t from = 0, numbered = 0;
  for (size_t mark : p.marks) {
    p.scalar_sql.append(sql.substr(from, mark - from));
    AppendPlaceholder(d, p.scalar_sql, numbered);
    from = mark + 1;
  }
  p.scalar_sql.append(sql.substr(from, p.end - from));
  return p;
}

Result<Statement> Rewrite(Dialect d, std::string_view sql, const Args& args, bool keep_marks) {
  if (sql.size() > kRewriteCacheLongest) return Place(d, sql, ParseStatement(d, sql, keep_marks), args);
  // The shared pointer keeps the reading alive through Place even if another thread evicts the
  // entry meanwhile.
  const auto parsed = TheRewriteCache().Get(d, keep_marks, sql);
  return Place(d, sql, *parsed, args);
}

RewriteCacheStats GetRewriteCacheStats() { return TheRewriteCache().Stats(); }

}  // namespace detail
}  // namespace vantri::db
