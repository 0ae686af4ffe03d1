// Reads and writes of the fused_entities table, shared by the batch run,
// entity resolution and the graph mappings.
//
//   VT_TRY(auto e, fusion::GetFusedEntity(ctx, db, 17));          // 404 "融合实体 17 不存在"
//   VT_TRY(auto page, fusion::ListFusedEntities(ctx, db, {.EntityType = "person"}));
//   VT_TRY(auto all, fusion::FindFusedEntities(ctx, db, {.EntityType = "person", .SchemaType = "node",
//                                                        .SourceIDs = {1, 3}}));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/brennic/fusion/model.h"

namespace vantri::brennic::fusion {

// One entity by ID; missing -> NOT_FOUND 404 "融合实体 %d 不存在".
Result<FusedEntity> GetFusedEntity(const ctx::Context& c, const db::Session& s, uint64_t id);

// A page by the filter's exact matches (zero and empty: any), ID
// ascending; a limit of 0 or less is 100.
Result<std::vector<FusedEntity>> ListFusedEntities(const ctx::Context& c, const db::Session& s,
                                                   const FusedEntityFilter& f);

// Every entity that matches, unpaged, ID ascending.
struct FusedEntityQuery {
  std::string EntityType{};  // empty: any
  std::string SchemaType{};  // empty: any
  std::vector<uint64_t> SourceIDs{};  // empty: any source
  uint64_t BatchID = 0;               // 0: any batch
};
Result<std::vector<FusedEntity>> FindFusedEntities(const ctx::Context& c, const db::Session& s,
                                                   const FusedEntityQuery& q);

// Points an entity at its graph node and sets its status ("resolved");
// false when no row has the ID.
Result<bool> SetFusedEntityResolution(const ctx::Context& c, const db::Session& s, uint64_t id,
                                      std::string_view resolved_entity_id, std::string_view status);

// Inserts the entity, or, when its source already holds one with the same
// fingerprint (unique per source), moves that one to the entity's batch
// with its properties and raw record and status "pending"; its external
// ID, types and resolution stay. One statement, so writers at once never
// store a fingerprint twice.
Status UpsertFusedEntity(const ctx::Context& c, const db::Session& tx, FusedEntity& e);

// UpsertFusedEntity for many entities in as few statements as the dialect
// allows (a later entity of a fingerprint gives the record).
Status UpsertFusedEntities(const ctx::Context& c, const db::Session& tx, std::vector<FusedEntity>& es);

}  // namespace vantri::brennic::fusion
