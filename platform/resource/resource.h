// Resource identifiers: one canonical text naming an object of any product.
//
//   kind "://" product "/" id [ "/versions/" version ] [ "?" query ]
//
//   Generate("dataset", "caldrin", "sales", {{"versions", "7"}, {"b", "x y"}, {"a", "1/2"}})
//       == "dataset://caldrin/sales/versions/7?a=1%2F2&b=x+y"
//
// The same inputs always give the same text, byte for byte.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"

namespace vantri::resource {

inline constexpr std::string_view KindDoc = "doc";
inline constexpr std::string_view KindDocChunk = "doc_chunk";
inline constexpr std::string_view KindDataset = "dataset";
inline constexpr std::string_view KindDatasetVersion = "dataset_version";
inline constexpr std::string_view KindObjectType = "object_type";
inline constexpr std::string_view KindObject = "object";
inline constexpr std::string_view KindMetric = "metric";
inline constexpr std::string_view KindReport = "report";
inline constexpr std::string_view KindDashboard = "dashboard";
inline constexpr std::string_view KindGraphNode = "graph_node";
inline constexpr std::string_view KindGraphEdge = "graph_edge";
inline constexpr std::string_view KindDatasource = "datasource";
inline constexpr std::string_view KindNotebook = "notebook";
inline constexpr std::string_view KindMarketplaceItem = "marketplace_item";

// The resource kinds in their fixed order.
inline constexpr std::array<std::string_view, 14> Kinds = {
    KindDoc,       KindDocChunk, KindDataset,   KindDatasetVersion, KindObjectType,
    KindObject,    KindMetric,   KindReport,    KindDashboard,      KindGraphNode,
    KindGraphEdge, KindDatasource, KindNotebook, KindMarketplaceItem};

// The cause attached to every error of Generate: the caller passed a bad
// argument (test with Is(err, ErrInvalidArgument)). Inline so that it exists
// before any static of another file uses it.
inline const Error ErrInvalidArgument = NewError("invalid argument");

// True when kind is one of Kinds, compared byte for byte.
bool IsValidKind(std::string_view kind);

// The identifier, or an invalid-argument error carrying the message; never
// a partial identifier. The extra pairs may be empty.
Result<std::string> Generate(std::string_view kind, std::string_view product, std::string_view id,
                             const std::map<std::string, std::string>& extra = {});

}  // namespace vantri::resource
