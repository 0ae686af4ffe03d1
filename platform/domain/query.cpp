/*
 * Writes a query result as JSON, with absent rows as null; OriginColumns has no entry in the list
 * and so stays out.
 */
#include "platform/domain/query.h"

#include "platform/domain/record_json.h"

namespace vantri::domain {

namespace {

const auto kQueryResult = std::tuple{
    detail::Key("columns", &QueryResult::Columns),
    detail::Key("rows", &QueryResult::Rows),
    detail::KeyOmitEmpty("edited_fields", &QueryResult::EditedFields),
};

}  // namespace

Json ToJson(const QueryResult& r) { return detail::WriteFields(r, kQueryResult); }

}  // namespace vantri::domain
