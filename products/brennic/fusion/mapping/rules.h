// The pure half of graph mappings: the saved request and its check, the
// proposal built from a table's schema and foreign keys, and how one row
// becomes a graph node and its edges.
//
//   auto s = mapping::buildSuggestion(table, fks);          // unsaved proposal
//   VT_CHECK(mapping::validateGraphMapping(&request));
//   mapping::RowView row{&page.Columns, &values};
//   VT_TRY(auto node, mapping::buildGraphNode(m, row));
//
// Row values are what the keyset reader delivers: the database's text or
// null for each column.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/model/catalog.h"
#include "platform/text/text.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::fusion::mapping {

inline const ierr::QErr ErrGraphMappingNotFound =
    ierr::detail::Predefined("BRENNIC_GRAPH_MAPPING_NOT_FOUND", 404, "图谱映射不存在");
inline const ierr::QErr ErrGraphMappingInvalid =
    ierr::detail::Predefined("BRENNIC_GRAPH_MAPPING_INVALID", 400, "图谱映射配置非法");

// One foreign-key column turned into edges: every row whose `FromCol` holds
// a value gets an edge to the node of that value.
struct EdgeRule {
  std::string Type{};        // "type", required
  std::string FromCol{};     // "from_col", required
  std::string ToTable{};     // "to_table"; the target node type when to_node_type is blank
  std::string ToColumn{};    // "to_column", descriptive only
  std::string ToNodeType{};  // "to_node_type"
  std::map<std::string, std::string> EdgeProps{};  // "edge_props": fixed edge properties
};
// Keys in field order; to_column, to_node_type and edge_props left out
// when empty.
Json ToJson(const EdgeRule& rule);
// `strict`: a key the rule does not know is an error.
Status FromJson(const Json& j, EdgeRule& out, bool strict);
// The stored edge_rules document: an array of rules, or none when it is
// empty, null or does not decode.
std::optional<std::vector<EdgeRule>> decodeEdgeRules(std::string_view stored);
// The stored prop_cols document: an empty document gives an empty object,
// null gives none, entries whose value is not a text are left out.
std::optional<std::map<std::string, std::string>> decodePropCols(std::string_view stored);

// What a caller saves for a source.
struct GraphMappingRequest {
  std::string TableName{};
  std::string NodeLabelCol{};
  std::string NodeIDCol{};
  std::string NodeType{};
  std::optional<std::map<std::string, std::string>> PropCols{};  // absent: stored as null
  std::string TimeCol{};
  std::optional<std::vector<EdgeRule>> EdgeRules{};  // absent: stored as null
  int64_t ChunkSize = 0;
  std::optional<bool> Enabled{};  // absent: true
};
// Every key a known one, every value of its type ("json: unknown field
// \"x\"" and "json: cannot unmarshal ..." otherwise).
Status FromJson(const Json& j, GraphMappingRequest& out);

// The first failed check, as ErrGraphMappingInvalid with its text.
Status validateGraphMapping(const GraphMappingRequest* req);

// The settings a run reads of a stored mapping.
struct MappingSettings {
  std::string Table{};
  std::string NodeLabelCol{};
  std::string NodeIDCol{};
  std::string NodeType{};
  std::map<std::string, std::string> PropCols{};  // property name -> column
  std::string TimeCol{};
  std::vector<EdgeRule> EdgeRules{};
  int ChunkSize = 0;  // rows per page; below 1 reads 1000
};

// An unsaved proposal for one table.
struct GraphMappingSuggestion {
  std::string TableName{};
  std::string NodeLabelCol{};
  std::string NodeIDCol{};
  std::string NodeType{};
  std::map<std::string, std::string> PropCols{};
  std::string TimeCol{};
  std::vector<EdgeRule> EdgeRules{};
  std::vector<std::string> Columns{};
  std::vector<connector::FKInfo> ForeignKeys{};
};
Json ToJson(const GraphMappingSuggestion& s);

// The lower-cased name holds "time", "date", "_at", "created", "updated",
// "occurrence" or "timestamp".
bool looksLikeTimeCol(std::string_view name);
// The lower-cased type holds "char", "text", "name", "string" or "clob".
bool isTextType(std::string_view data_type);
// The first textual column named like a name, title or label; else the
// first textual non-key column; else the first textual column; else "".
std::string pickLabelColumn(const std::vector<model::ColumnSchema>& columns);
// The proposal for `table`: key, label and time columns, every other
// column a property of its own name, one edge rule per foreign key.
GraphMappingSuggestion buildSuggestion(const model::TableSchema& table, const std::vector<connector::FKInfo>& fks);

// One row of a page: the page's column names and the row's values (a row
// shorter than the names lacks the last columns).
struct RowView {
  const std::vector<std::string>* columns = nullptr;
  const std::vector<Json>* values = nullptr;
  // The value of the column named exactly `name`, or null when the row has
  // no such column.
  const Json* Find(std::string_view name) const;
};
// The text of a row value: its text, "" for null, other values as the
// ingestion readers write them (AnyToStr).
std::string valueText(const Json* v);

// The node of a row: id "<node type>:<key text>", the label column's text
// (else the key text), the mapped properties plus "_source_table" and
// "_source_type". A key that is absent, null or empty fails.
Result<graph::GraphNode> buildGraphNode(const MappingSettings& m, const RowView& row);

// The instant of a time value and the offset it was written with, in
// seconds east of UTC: RFC 3339 with Z or an offset, "2006-01-02 15:04:05",
// "2006-01-02T15:04:05" (fractions allowed; both read as UTC) or a date
// alone. Anything else fails with "无法解析时间值 %q".
struct OccurrenceTime {
  Time At{};
  int OffsetSeconds = 0;
};
Result<OccurrenceTime> parseOccurrenceTime(std::string_view text);
// RFC 3339 in whole seconds at the offset ("2024-03-05T14:30:00+08:00", Z
// for UTC).
std::string formatOccurrenceTime(const OccurrenceTime& t);

// The rule's edge properties, then "confidence" 1.0, "fk_column" and
// "occurrence_time": the row's time column when it reads as a time, else
// `now`.
Json buildEdgeProps(const MappingSettings& m, const EdgeRule& rule, const RowView& row, Time now);
// The node type an edge rule points at: its to_node_type trimmed, else
// its to_table, else the mapping's table.
std::string targetNodeType(const MappingSettings& m, const EdgeRule& rule);

// Reads `m.Table` page by page in key order and hands each row to `on_row`
// (an error of it stops the paging). Pages continue after the last row's
// key until a page comes back empty; a last row without its key, or a key
// that did not move or came back, fails naming the key column. Returns the number of
// non-empty pages.
using RowCallback = std::function<Status(const connector::QueryResult& page, const RowView& row)>;
Result<int> paginateRows(const ctx::Context& c, connector::KeysetReader& reader, const MappingSettings& m, int page_size,
                         const RowCallback& on_row);

}  // namespace vantri::brennic::fusion::mapping
