// The descriptive side of data governance: a business glossary whose terms
// link to ontology properties, classification labels of sensitivity level
// 0 (公开) to 3 (绝密) applied to properties, and retention policies. No check
// of the program reads them and no job applies the policies.
//
//   GovernanceService gov(db);                  // a plain value per request
//   VT_TRY(auto id, gov.CreateClassification(ctx, {.Name = "机密", .Level = 2}));
//   VT_TRY(auto app, gov.ClassifyProperty(ctx, id, {3, 7}, "alice"));
//   VT_TRY(auto view, gov.GetPropertyGovernance(ctx, 3, 7));
//
// Failures are QuendelError values (422, 404, 409); database errors pass up
// unchanged, but a unique index that stops a concurrent duplicate name is
// answered with the duplicate's 409.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::governance {

// Table glossary_terms.
struct GlossaryTerm {
  uint64_t ID = 0;
  std::string Name{};
  std::string Abbreviation{};
  std::string Definition{};
  std::string Category{};
  // The JSON text of the request's list; none when the request had none.
  std::optional<std::string> Synonyms{};
  std::string OwnerID{};
  std::string Status = "draft";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table glossary_property_links.
struct GlossaryPropertyLink {
  uint64_t ID = 0;
  uint64_t GlossaryTermID = 0;
  uint64_t ObjectTypeID = 0;
  uint64_t PropertyID = 0;
  Time CreatedAt{};
};

// Table data_classifications.
struct DataClassification {
  uint64_t ID = 0;
  std::string Name{};
  int64_t Level = 0;
  std::string Description{};
  std::string Color{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table property_classifications.
struct PropertyClassification {
  uint64_t ID = 0;
  uint64_t ClassificationID = 0;
  uint64_t ObjectTypeID = 0;
  uint64_t PropertyID = 0;
  std::string AppliedBy{};
  Time AppliedAt{};
};

// Table retention_policies.
struct RetentionPolicy {
  uint64_t ID = 0;
  std::string Name{};
  std::string TargetType{};
  uint64_t TargetID = 0;
  int64_t RetentionDays = 0;
  std::string Action = "delete";
  bool IsEnabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<GlossaryTerm>& DescribeTable(const GlossaryTerm*);
const db::Table<GlossaryPropertyLink>& DescribeTable(const GlossaryPropertyLink*);
const db::Table<DataClassification>& DescribeTable(const DataClassification*);
const db::Table<PropertyClassification>& DescribeTable(const PropertyClassification*);
const db::Table<RetentionPolicy>& DescribeTable(const RetentionPolicy*);

// Request records.
struct GlossaryTermInput {
  std::string Name{};
  std::string Abbreviation{};
  std::string Definition{};
  std::string Category{};
  std::optional<std::vector<std::string>> Synonyms{};
  std::string OwnerID{};
  std::string Status{};
};
struct PropertyRefInput {
  uint64_t ObjectTypeID = 0;
  uint64_t PropertyID = 0;
};
struct ClassificationInput {
  std::string Name{};
  int64_t Level = 0;
  std::string Description{};
  std::string Color{};
};
struct ClassifyRequest {
  uint64_t ClassificationID = 0;
  std::string AppliedBy{};
};
struct RetentionPolicyInput {
  std::string Name{};
  std::string TargetType{};
  uint64_t TargetID = 0;
  int64_t RetentionDays = 0;
  std::string Action{};
  std::optional<bool> IsEnabled{};
};

// From JSON bodies: a member of the wrong type (a text for a number, a
// negative id, a fraction) is 400 INVALID_REQUEST "invalid JSON body: ...".
Result<GlossaryTermInput> GlossaryTermInputFromJson(const Json& j);
Result<PropertyRefInput> PropertyRefInputFromJson(const Json& j);
Result<ClassificationInput> ClassificationInputFromJson(const Json& j);
Result<ClassifyRequest> ClassifyRequestFromJson(const Json& j);
Result<RetentionPolicyInput> RetentionPolicyInputFromJson(const Json& j);

// Answer records.
struct PropertyRef {
  uint64_t ID = 0;  // the link's
  uint64_t ObjectTypeID = 0;
  uint64_t PropertyID = 0;
  std::string ObjectName{};
  std::string PropertyName{};
  std::string PropertyDisplay{};
  std::string DataType{};
};
struct PropertyClassificationView {
  uint64_t ID = 0;  // the application's
  uint64_t ClassificationID = 0;
  std::string ClassificationName{};
  int64_t Level = 0;
  std::string Color{};
  std::string Description{};
  std::string AppliedBy{};
  Time AppliedAt{};
};
struct TermRef {
  uint64_t TermID = 0;
  std::string Name{};
  std::string Abbreviation{};
  std::string Category{};
  std::string Status{};
  std::string Definition{};
};
struct PropertyGovernance {
  uint64_t ObjectTypeID = 0;
  uint64_t PropertyID = 0;
  std::string ObjectName{};
  std::string PropertyName{};
  std::string PropertyDisplay{};
  std::string DataType{};
  std::vector<TermRef> Terms{};
  std::vector<PropertyClassificationView> Classifications{};
};

Json ToJson(const GlossaryTerm& t);
Json ToJson(const DataClassification& c);
Json ToJson(const RetentionPolicy& p);
Json ToJson(const PropertyRef& r);
Json ToJson(const PropertyClassificationView& v);
Json ToJson(const TermRef& t);
Json ToJson(const PropertyGovernance& g);

// Creates or brings up to date, in this order, glossary_terms,
// glossary_property_links, data_classifications, property_classifications,
// retention_policies, cg_markings, cg_marking_bindings and cus_user_markings.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

class GovernanceService {
 public:
  explicit GovernanceService(db::Database db) : db_(std::move(db)) {}

  Result<uint64_t> CreateGlossaryTerm(const ctx::Context& ctx, const GlossaryTermInput& in) const;
  // By id.
  Result<std::vector<GlossaryTerm>> ListGlossaryTerms(const ctx::Context& ctx) const;
  Result<GlossaryTerm> GetGlossaryTerm(const ctx::Context& ctx, uint64_t id) const;
  // An empty status keeps the stored one; other fields are replaced.
  Status UpdateGlossaryTerm(const ctx::Context& ctx, uint64_t id, const GlossaryTermInput& in) const;
  // The term's links, then the term (two statements).
  Status DeleteGlossaryTerm(const ctx::Context& ctx, uint64_t id) const;
  Result<uint64_t> LinkProperty(const ctx::Context& ctx, uint64_t term_id, const PropertyRefInput& ref) const;
  Status UnlinkProperty(const ctx::Context& ctx, uint64_t link_id) const;
  // A link whose property is gone shows "（对象已删除）" / "（属性已删除）".
  Result<std::vector<PropertyRef>> ListPropertiesByTerm(const ctx::Context& ctx, uint64_t term_id) const;

  Result<uint64_t> CreateClassification(const ctx::Context& ctx, const ClassificationInput& in) const;
  // By level, then id.
  Result<std::vector<DataClassification>> ListClassifications(const ctx::Context& ctx) const;
  Result<DataClassification> GetClassification(const ctx::Context& ctx, uint64_t id) const;
  Status UpdateClassification(const ctx::Context& ctx, uint64_t id, const ClassificationInput& in) const;
  // The label's applications, then the label (two statements).
  Status DeleteClassification(const ctx::Context& ctx, uint64_t id) const;
  // A blank applied-by is stored as "system".
  Result<uint64_t> ClassifyProperty(const ctx::Context& ctx, uint64_t classification_id, const PropertyRefInput& ref,
                                    const std::string& applied_by) const;
  Status UnclassifyProperty(const ctx::Context& ctx, uint64_t application_id) const;
  Result<std::vector<PropertyClassificationView>> ListClassificationsByProperty(const ctx::Context& ctx,
                                                                                uint64_t object_type_id,
                                                                                uint64_t property_id) const;

  Result<uint64_t> CreateRetentionPolicy(const ctx::Context& ctx, const RetentionPolicyInput& in) const;
  // By id.
  Result<std::vector<RetentionPolicy>> ListRetentionPolicies(const ctx::Context& ctx) const;
  Result<RetentionPolicy> GetRetentionPolicy(const ctx::Context& ctx, uint64_t id) const;
  // is_enabled changes only when the request carries it.
  Status UpdateRetentionPolicy(const ctx::Context& ctx, uint64_t id, const RetentionPolicyInput& in) const;
  Status DeleteRetentionPolicy(const ctx::Context& ctx, uint64_t id) const;

  // The property with every term linked and every label applied to it.
  Result<PropertyGovernance> GetPropertyGovernance(const ctx::Context& ctx, uint64_t object_type_id,
                                                   uint64_t property_id) const;

 private:
  struct propertyInfo {
    std::string objectName, propertyName, displayName, dataType;
  };
  // 422 for a zero id; 404 for a missing object type or a property not of it.
  Result<propertyInfo> getPropertyInfo(const ctx::Context& ctx, uint64_t object_type_id, uint64_t property_id) const;

  db::Database db_;
};

}  // namespace vantri::caldrin::governance
