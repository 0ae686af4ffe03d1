// How a row becomes a node and edges, and keyset paging over a table.
#include <fmt/format.h>

#include <cstdlib>

#include "products/brennic/analysis/temporal.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/fusion/mapping/rules.h"

namespace vantri::brennic::fusion::mapping {

namespace {

// Paging aborts carry this coded error, while buildGraphNode and parseOccurrenceTime fail with
// plain ones.
Error invalid(std::string detail) { return ierr::New(ErrGraphMappingInvalid, std::move(detail)); }

// "+08:00" or "-05:30" at the end of a text that read as a time with a zone.
int trailingOffset(std::string_view s) {
  // Zero means no offset was found. A text ending in "30:00Z" has neither sign nor colon where
  // they are tested and gives zero too.
  if (s.size() < 6) return 0;
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  // The digits aren't checked, so the text must have parsed as a time already. "-05:30" gives 5 *
  // 3600 + 30 * 60 = 19800, then -19800.
  const int h = (z[1] - '0') * 10 + (z[2] - '0');
  const int m = (z[4] - '0') * 10 + (z[5] - '0');
  return (h * 3600 + m * 60) * (z[0] == '-' ? -1 : 1);
}

}  // namespace

// The match is exact, including case, and the first of two equal names wins. A row shorter than
// its column list reads as lacking the rest. The pointer is into the row's values and lasts only
// as long as they do.
const Json* RowView::Find(std::string_view name) const {
  if (!columns || !values) return nullptr;
  const size_t n = std::min(columns->size(), values->size());
  for (size_t i = 0; i < n; ++i)
    if ((*columns)[i] == name) return &(*values)[i];
  return nullptr;
}

// A missing column and a null both read as "", so callers treat them alike.
std::string valueText(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return AnyToStr(*v);
}

// Type and key form the id, so key 1 of type emp becomes "emp:1" and equal keys of different types
// stay apart.
Result<graph::GraphNode> buildGraphNode(const MappingSettings& m, const RowView& row) {
  const std::string key = valueText(row.Find(m.NodeIDCol));
  if (key.empty()) return Fail(NewError("节点 ID 列 " + text::Quote(m.NodeIDCol) + " 缺失或为空"));
  graph::GraphNode node;
  node.ID = m.NodeType + ":" + key;
  node.Type = m.NodeType;
  // The key stands in when the label column is unset, missing or empty: a row with id 3 and name
  // '' is labelled "3".
  node.Label = key;
  if (!m.NodeLabelCol.empty()) {
    std::string label = valueText(row.Find(m.NodeLabelCol));
    if (!label.empty()) node.Label = std::move(label);
  }
  Json props = Json::object();
  for (const auto& [prop, col] : m.PropCols) {
    // A missing column is left out, but a null value is kept as a null property.
    if (const Json* v = row.Find(col)) props[prop] = *v;
  }
  // Set after the mapped columns, so these two win over properties of the same name.
  props["_source_table"] = m.Table;
  props["_source_type"] = "row_import";
  node.Properties = std::move(props);
  return node;
}

Result<OccurrenceTime> parseOccurrenceTime(std::string_view s) {
  auto at = analysis::ParseTimeLayouts(s);
  if (!at) return Fail(NewError("无法解析时间值 " + text::Quote(s)));
  // "2024-03-05 14:30:00" has 19 characters, so only longer texts are searched for an offset.
  return OccurrenceTime{.At = *at, .OffsetSeconds = s.size() > 19 ? trailingOffset(s) : 0};
}

std::string formatOccurrenceTime(const OccurrenceTime& t) {
  // The instant is moved to local clock time first, then the "Z" is swapped for the offset:
  // 06:30:00Z with 28800 becomes 14:30:00+08:00.
  std::string out = text::FormatRFC3339Fixed(t.At + std::chrono::seconds(t.OffsetSeconds), 0);
  if (t.OffsetSeconds == 0 || out.empty() || out.back() != 'Z') return out;
  const int off = std::abs(t.OffsetSeconds);
  out.pop_back();
  return out + fmt::format("{}{:02}:{:02}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

Json buildEdgeProps(const MappingSettings& m, const EdgeRule& rule, const RowView& row, Time now) {
  // The fallback is `now`: it stays when no time column is set or its value is empty or
  // unreadable, such as "soon", so a bad time never loses the edge.
  OccurrenceTime when{.At = now};
  if (!m.TimeCol.empty()) {
    const std::string raw = valueText(row.Find(m.TimeCol));
    if (!raw.empty()) {
      if (auto t = parseOccurrenceTime(raw)) when = *t;
    }
  }
  Json props = Json::object();
  for (const auto& [k, v] : rule.EdgeProps) props[k] = v;
  // Written after the rule's own properties, so these three keys replace any of the same name.
  props["confidence"] = 1.0;
  props["fk_column"] = rule.FromCol;
  props["occurrence_time"] = formatOccurrenceTime(when);
  return props;
}

// A rule that names neither type nor table points back at the mapping's own table.
std::string targetNodeType(const MappingSettings& m, const EdgeRule& rule) {
  std::string_view t = text::TrimUnicodeSpace(rule.ToNodeType);
  if (!t.empty()) return std::string(t);
  if (!rule.ToTable.empty()) return rule.ToTable;
  return m.Table;
}

// Returns the number of non-empty pages. Rows reach on_row before their page's last key is
// checked, so after an error some rows have already been handled.
Result<int> paginateRows(const ctx::Context& c, connector::KeysetReader& reader, const MappingSettings& m, int page_size,
                         const RowCallback& on_row) {
  std::optional<db::Value> last_key, last_time;
  // A page's last key equal to the one before, or coming back after a
  // round of pages (the database compares numeric-looking keys as numbers,
  // others as texts), would page for ever. The round is found in constant
  // memory: the key is also compared with a checkpoint that moves on to the
  // current key at doubling distances.
  std::optional<std::string> previous, checkpoint;
  int64_t since_checkpoint = 0, stride = 1;
  int pages = 0;
  for (;;) {
    if (c.Done()) return Fail(c.Err());
    VT_TRY(auto page, reader.ReadKeyset(c, m.Table, m.NodeIDCol, m.TimeCol, last_key, last_time, page_size));
    if (!page.Rows || page.Rows->empty()) return pages;
    ++pages;
    for (const auto& values : *page.Rows) VT_CHECK(on_row(page, RowView{&page.Columns, &values}));

    const RowView last{&page.Columns, &page.Rows->back()};
    const Json* key = last.Find(m.NodeIDCol);
    if (!key || key->is_null())
      return Fail(invalid("keyset 分页中止：键列 " + text::Quote(m.NodeIDCol) +
                          " 在本页末行缺失或为空（列名须与表中列名完全一致，且键值非空）"));
    std::string key_text = valueText(key);
    // An unset optional equals no text, so the first page always passes.
    if (key_text == previous || key_text == checkpoint)
      return Fail(invalid("keyset 分页中止：键列 " + text::Quote(m.NodeIDCol) + " 的末行键值 " +
                          text::Quote(key_text) + " 未前进"));
    // The checkpoint is taken at pages 1, 3, 7, 15 and so on. With last keys a, b, c repeating,
    // page 3 stores c and page 6 meets it again and stops.
    if (++since_checkpoint == stride) {
      checkpoint = key_text;
      stride *= 2;
      since_checkpoint = 0;
    }
    // Copied before the next line moves key_text away.
    previous = key_text;
    last_key.emplace(std::move(key_text));
    if (!m.TimeCol.empty()) {
      if (const Json* t = last.Find(m.TimeCol)) {
        // A null time still sets last_time, to a default value, which differs from leaving it
        // unset; a missing column leaves it untouched.
        last_time.emplace();
        if (!t->is_null()) *last_time = valueText(t);
      }
    }
  }
}

}  // namespace vantri::brennic::fusion::mapping
