// The entity channel of the answers: a keyword search over the extracted
// entities in oie_entities (which entity extraction owns and fills),
// rejected ones left out, each hit written as a short prose line.
#include <set>

#include "platform/db/db.h"
#include "platform/db/like.h"
#include "platform/text/text.h"
#include "products/ostrel/decision/service.h"

namespace vantri::ostrel::decision {

namespace {

constexpr int kDefaultLimit = 10;
// Each token adds three placeholders to the query, so eight tokens and the row limit make at most
// 8 * 3 + 1 = 25 arguments. kTextCut counts characters, not bytes.
constexpr size_t kMaxTokens = 8, kTextCut = 800;

// SQL NULL and values that have no text form both become "", so the nullable columns need no check
// of their own.
std::string textOf(const db::Value& v) {
  if (db::IsNull(v)) return "";
  auto t = db::ToText(v);
  return t ? *t : "";
}

struct entityRow {
  std::string ID, DocID;
  int64_t ChunkIndex = 0;
  std::string Name, Type, Aliases, Attributes, Mention, URI;
  double Confidence = 0;
};

// Builds the line part by part and leaves out whatever says nothing: empty fields, a mention equal
// to the name, attributes of "{}" or "null", and aliases that do not parse. The chunk is named
// only together with a document.
std::string composeEntityText(const entityRow& r) {
  std::string out = "实体「" + r.Name + "」";
  if (!r.Type.empty()) out += "（类型: " + r.Type + "）";
  if (!r.Mention.empty() && r.Mention != r.Name) out += "，原文提及: " + r.Mention;
  if (!r.Attributes.empty() && r.Attributes != "{}" && r.Attributes != "null") out += "，属性: " + r.Attributes;
  if (auto aliases = parseStringArray(r.Aliases); !aliases.empty()) out += "，别名: " + text::Join(aliases, "/");
  if (!r.DocID.empty()) out += "（来源文档 " + r.DocID + " 第 " + std::to_string(r.ChunkIndex) + " 块）";
  // Cuts last, so an overlong mention or attribute text can push the aliases and the source note
  // off the end.
  return truncateStr(out, kTextCut);
}

class tableEntityLookup final : public EntityLookup {
 public:
  tableEntityLookup(db::Database db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

  Result<std::vector<EntityHit>> LookupEntities(const ctx::Context& c, const std::string& question,
                                                int limit) override {
    std::vector<EntityHit> hits;
    const auto tokens = entityTokens(question);
    // Needed for the SQL as well as for speed: without tokens the condition would be an empty
    // "()", which is a syntax error.
    if (tokens.empty()) return hits;
    if (limit <= 0) limit = kDefaultLimit;
    // The parenthesis opened here holds all the OR terms. Without it AND would bind only to the
    // first term, and rejected entities could match through the others.
    std::string sql =
        "SELECT id, doc_id, chunk_index, name, type, aliases, attributes, mention, uri, confidence "
        "FROM oie_entities WHERE status <> 'rejected' AND (";
    db::Args args;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) sql += " OR ";
      const std::string like = " LIKE ?" + std::string(db::kLikeEscape);
      sql += "name" + like + " OR aliases" + like + " OR mention" + like;
      const std::string pattern = db::LikeContains(tokens[i]);
      // One copy of the pattern for each placeholder of the token, for name, aliases and mention.
      // A further searched column needs a further argument here.
      for (int k = 0; k < 3; ++k) args.emplace_back(pattern);
    }
    sql += ") LIMIT ?";
    // Reads up to twice the limit, which leaves room for rows skipped below. The cast comes before
    // the multiplication so that a large limit cannot overflow int.
    args.emplace_back(static_cast<int64_t>(limit) * 2);
    auto rows = db_.Query(c, sql, args);
    if (!rows) {
      // A database where entity extraction has not created its table counts as having no entities,
      // so the answer can go on without this channel. Other query errors are passed to the caller.
      if (isMissingTableErr(rows.error())) {
        logger_.Debug(c, "oie_entities 表不存在，实体通道返回空");
        return hits;
      }
      return Fail(rows.error());
    }
    std::set<std::string> seen;
    for (const auto& row : *rows) {
      entityRow r;
      r.ID = textOf(row[0]);
      // Keeps the first row of an ID and skips repeats, NULL IDs included, which all read as "".
      // The row indexes below follow the column order of the SELECT.
      if (!seen.insert(r.ID).second) continue;
      r.DocID = textOf(row[1]);
      if (auto n = db::ToInt(row[2]); n) r.ChunkIndex = *n;
      r.Name = textOf(row[3]);
      r.Type = textOf(row[4]);
      r.Aliases = textOf(row[5]);
      r.Attributes = textOf(row[6]);
      r.Mention = textOf(row[7]);
      r.URI = textOf(row[8]);
      if (auto f = db::ToReal(row[9]); f) r.Confidence = *f;
      // The score is the stored confidence of the entity. It does not depend on how many tokens
      // matched or where.
      EntityHit h{.ID = r.ID,
                  .Name = r.Name,
                  .Type = r.Type,
                  .Aliases = parseStringArray(r.Aliases),
                  .Mention = r.Mention,
                  .Attributes = r.Attributes,
                  .DocID = r.DocID,
                  .ChunkIndex = r.ChunkIndex,
                  .URI = r.URI,
                  .Score = r.Confidence,
                  .Text = composeEntityText(r)};
      hits.push_back(std::move(h));
      if (hits.size() >= static_cast<size_t>(limit)) break;
    }
    return hits;
  }

 private:
  db::Database db_;
  log::Logger logger_;
};

}  // namespace

std::shared_ptr<EntityLookup> NewTableEntityLookup(db::Database db, log::Logger logger) {
  return std::make_shared<tableEntityLookup>(std::move(db), std::move(logger));
}

// Turns the question into at most eight search words: marks become blanks, the text is split at
// white space, and pieces under two characters are dropped. Repeated words are kept and take up
// places among the eight.
std::vector<std::string> entityTokens(const std::string& question) {
  // Strings rather than characters, because the full-width marks take several bytes in UTF-8. "%"
  // and "_" are also the wildcards of LIKE.
  static const std::vector<std::string> marks = {",", ".", ";", "?", "!", "，", "。", "？", "！", "、",
                                                 "：", ":", "\"", "'", "(", ")", "%", "_", "\n", "\t"};
  std::string s(text::TrimUnicodeSpace(question));
  for (const auto& m : marks) {
    // Each mark shrinks to one blank whatever its byte length, so the search can go on at p + 1
    // without skipping a neighbouring mark.
    for (size_t p = s.find(m); p != std::string::npos; p = s.find(m, p + 1)) s.replace(p, m.size(), " ");
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxTokens) {
    // Split at Unicode white space.
    auto spaceAt = [&](size_t at, size_t& len) {
      uint32_t cp = 0;
      len = text::DecodeUtf8(s, at, cp);
      // A byte that does not decode counts as one non-space byte. With a length of 0 the loops
      // below would never move on.
      if (len == 0) {
        len = 1;
        return false;
      }
      return text::IsUnicodeSpace(cp);
    };
    size_t len = 0;
    while (i < s.size() && spaceAt(i, len)) i += len;
    const size_t start = i;
    while (i < s.size() && !spaceAt(i, len)) i += len;
    // Reached only when nothing but white space was left.
    if (i == start) break;
    std::string piece(text::TrimUnicodeSpace(std::string_view(s).substr(start, i - start)));
    // Counts characters, not bytes: "华" takes three bytes but is one character, so it is dropped.
    if (charCount(piece) >= 2) out.push_back(std::move(piece));
  }
  return out;
}

// Goes by the message text in lower case, covering the wordings of SQLite, PostgreSQL and MariaDB
// in that order. A null error is not a missing table.
bool isMissingTableErr(const Error& err) {
  if (!err) return false;
  const std::string s = text::ToLower(ErrorText(err));
  return s.find("no such table") != std::string::npos || s.find("does not exist") != std::string::npos ||
         s.find("doesn't exist") != std::string::npos;
}

// Reads all or nothing: one element that is neither a string nor null empties the whole result.
// ["a",null] gives "a" and "", while ["a",1] gives no elements. Text that is not JSON gives none
// either, with no error.
std::vector<std::string> parseStringArray(const std::string& text_in) {
  std::string t(text::TrimUnicodeSpace(text_in));
  if (t.empty() || t == "null") return {};
  auto j = json::Parse(t);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (!v.is_string()) {
      return {};
    } else {
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace vantri::ostrel::decision
