// Tables, JSON forms and request bodies of markings and of the glossary,
// classifications and retention policies; the one migration of all eight.
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "products/caldrin/governance/governance.h"
#include "products/caldrin/governance/marking.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::governance {
namespace {

// Key of the four marking tables. The column is text and not auto-incremented, so the inserting
// code must set the ID first, as the tests do with "twin" and "old-binding".
db::ColumnOptions textKey() { return {.size = 64, .primary_key = true, .json = "id"}; }
// Key of the glossary, classification and retention tables, where the database numbers the rows
// itself.
db::ColumnOptions autoKey() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// Shorthand for a column with a length limit and nothing more. A column that also needs an index,
// a uniqueness rule or a default spells out its options in full.
db::ColumnOptions sized(std::string json, int size, bool not_null = false) {
  return {.size = size, .not_null = not_null, .json = std::move(json)};
}
db::ColumnOptions longText(std::string json) { return {.type = "text", .json = std::move(json)}; }
// Column holding the numeric ID of a row elsewhere. It is indexed because rows are looked up from
// either end of the link, and the options declare no foreign key.
db::ColumnOptions ref(std::string json) { return {.not_null = true, .indexed = true, .json = std::move(json)}; }
// Filled on insert only, so a later update keeps the first value. The name is a parameter because
// property classifications call this column applied_at.
db::ColumnOptions createdAt(std::string json = "created_at") { return {.set_at_insert = true, .json = std::move(json)}; }
db::ColumnOptions updatedAt() { return {.set_at_write = true, .json = "updated_at"}; }

// The members of a JSON object body, typed as a decoder of the record would
// type them: a missing or null member keeps its zero value.
class fields {
 public:
  // The one way to get an instance, since the constructor is private. A body such as [] or "x"
  // stops here, so the readers below can count on having an object to search.
  static Result<fields> Of(const Json& j) {
    if (!j.is_object()) return Fail(wrong("", "an object"));
    return fields(j);
  }
  // A missing or null member is no error and leaves out untouched. An empty string is accepted and
  // nothing is trimmed: required and trimmed values are the service's business, which is why a
  // blank marking name fails there with a validation error and not here.
  Status Text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return Fail(wrong(key, "a string"));
    out = v->get<std::string>();
    return {};
  }
  template <class I>
  Status Integer(const char* key, I& out) const {
    const Json* v = find(key);
    if (!v) return {};
    auto n = ontology::IntegralOf<I>(*v);
    if (!n) return Fail(wrong(key, std::is_unsigned_v<I> ? "an unsigned integer" : "an integer"));
    out = *n;
    return {};
  }
  // The optional keeps three cases apart: no value for a missing or null member, and an explicit
  // true or false. Only JSON booleans pass, so 1 and "true" are refused.
  Status Flag(const char* key, std::optional<bool>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return Fail(wrong(key, "a boolean"));
    out = v->get<bool>();
    return {};
  }
  // The optional tells a missing list from an empty one: {} leaves out as it was, while [] sets it
  // to an empty vector. Null is accepted in place of the whole list but not as an element, because
  // null is not a string.
  Status Texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return Fail(wrong(key, "a list of strings"));
    // Collected apart from out, so a wrong element late in the list leaves out unchanged: ["a", 3]
    // fails at 3 and the "a" already read is dropped.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(wrong(key, "a list of strings"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }

 private:
  explicit fields(const Json& j) : j_(j) {}
  // Treats null like a missing member, so {"name": null} and {} read the same in every reader. The
  // pointer leads into the body itself and is good only as long as that body is.
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Builds the one error text the readers share. The key "name" with "a string" ends in "cannot
  // unmarshal name: want a string"; an empty key stands for the whole body and prints "body"
  // instead.
  static Error wrong(std::string_view key, std::string_view want) {
    return ierr::NewInvalidRequestError("invalid JSON body: json: cannot unmarshal " +
                                        (key.empty() ? std::string("body") : std::string(key)) + ": want " +
                                        std::string(want));
  }
  // A reference, not a copy: the JSON body must outlive this object. The functions below keep to
  // that by using it only while their own parameter is in scope.
  const Json& j_;
};

}  // namespace

// The pointer parameter only selects the overload by type. It has no name and is never read, so a
// null pointer will do. The other DescribeTable overloads work the same way.
const db::Table<Marking>& DescribeTable(const Marking*) {
  using T = Marking;
  // Built once, on the first call, and shared from then on; C++ makes the initialization of a
  // local static safe between threads. The unique name is the last guard against twins: an insert
  // that goes around the service's own check still fails with a duplicate key.
  static const auto t = db::Table<T>("cg_markings")
                            .Column("id", &T::ID, textKey())
                            .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
                            .Column("category", &T::Category, {.size = 64, .indexed = true, .json = "category"})
                            .Column("description", &T::Description, longText("description"))
                            .Column("created_at", &T::CreatedAt, createdAt());
  return t;
}

const db::Table<MarkingBinding>& DescribeTable(const MarkingBinding*) {
  using T = MarkingBinding;
  // The unique index covers all three columns, so one target can carry several markings, but the
  // same marking only once. With PII and finance both on property credit_score there are two rows;
  // binding PII to it again is refused. target_id is text because targets are given by name, such
  // as a property or a metric. marking_id comes first in the index, so a search by marking alone
  // can use it too.
  static const auto t =
      db::Table<T>("cg_marking_bindings")
          .Column("id", &T::ID, textKey())
          .Column("marking_id", &T::MarkingID, sized("marking_id", 64, true))
          .Column("target_type", &T::TargetType, {.size = 32, .not_null = true, .indexed = true, .json = "target_type"})
          .Column("target_id", &T::TargetID, sized("target_id", 128, true))
          .Column("created_at", &T::CreatedAt, createdAt())
          .Index("uk_marking_bind", {"marking_id", "target_type", "target_id"}, true);
  return t;
}

// Holds the physical columns a property binding covers, which is what lets a marking keep hiding a
// column after the property is renamed or a second property maps it.
const db::Table<MarkingColumn>& DescribeTable(const MarkingColumn*) {
  using T = MarkingColumn;
  // The unique index allows one row per binding and physical column, however many object types map
  // that column: customer and supplier both map credit_score of one table, and a binding on it
  // gives one row. The data source is part of both indexes because tables of the same name in two
  // sources are different tables. The second index serves lookups that start from a type's table.
  static const auto t =
      db::Table<T>("cg_marking_columns")
          .Column("id", &T::ID, textKey())
          .Column("binding_id", &T::BindingID, {.size = 64, .not_null = true, .indexed = true, .json = "binding_id"})
          .Column("marking_id", &T::MarkingID, {.size = 64, .not_null = true, .indexed = true, .json = "marking_id"})
          .Column("data_source_id", &T::DataSourceID, {.not_null = true, .json = "data_source_id"})
          .Column("table_name", &T::TableName, sized("table_name", 255, true))
          .Column("column_name", &T::ColumnName, sized("column_name", 255, true))
          .Column("created_at", &T::CreatedAt, createdAt())
          .Index("uk_marking_column", {"binding_id", "data_source_id", "table_name", "column_name"}, true)
          .Index("idx_marking_column_table", {"data_source_id", "table_name"});
  return t;
}

const db::Table<UserMarking>& DescribeTable(const UserMarking*) {
  using T = UserMarking;
  // A user holds a marking at most once, by the unique pair. Nothing here ties user_id to the
  // users table, so a grant stays when its user is deleted.
  static const auto t =
      db::Table<T>("cus_user_markings")
          .Column("id", &T::ID, textKey())
          .Column("user_id", &T::UserID, {.size = 128, .not_null = true, .indexed = true, .json = "user_id"})
          .Column("marking_id", &T::MarkingID, {.size = 64, .not_null = true, .indexed = true, .json = "marking_id"})
          .Column("created_at", &T::CreatedAt, createdAt())
          .Index("uk_user_marking", {"user_id", "marking_id"}, true);
  return t;
}

const db::Table<GlossaryTerm>& DescribeTable(const GlossaryTerm*) {
  using T = GlossaryTerm;
  // The default 'draft' carries its own SQL quotes because it is a string literal; the numeric and
  // boolean defaults in the tables below have none. synonyms is a text column holding a JSON list,
  // which ToJson parses again on the way out.
  static const auto t =
      db::Table<T>("glossary_terms")
          .Column("id", &T::ID, autoKey())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("abbreviation", &T::Abbreviation, sized("abbreviation", 32))
          .Column("definition", &T::Definition, longText("definition"))
          .Column("category", &T::Category, {.size = 64, .indexed = true, .json = "category"})
          .Column("synonyms", &T::Synonyms, longText("synonyms"))
          .Column("owner_id", &T::OwnerID, sized("owner_id", 64))
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("created_at", &T::CreatedAt, createdAt())
          .Column("updated_at", &T::UpdatedAt, updatedAt());
  return t;
}

const db::Table<GlossaryPropertyLink>& DescribeTable(const GlossaryPropertyLink*) {
  using T = GlossaryPropertyLink;
  static const auto t = db::Table<T>("glossary_property_links")
                            .Column("id", &T::ID, autoKey())
                            .Column("glossary_term_id", &T::GlossaryTermID, ref("glossary_term_id"))
                            .Column("object_type_id", &T::ObjectTypeID, ref("object_type_id"))
                            .Column("property_id", &T::PropertyID, ref("property_id"))
                            .Column("created_at", &T::CreatedAt, createdAt());
  return t;
}

const db::Table<DataClassification>& DescribeTable(const DataClassification*) {
  using T = DataClassification;
  // The name is unique across classifications, while level is not, so two classifications may
  // share a level.
  static const auto t =
      db::Table<T>("data_classifications")
          .Column("id", &T::ID, autoKey())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("level", &T::Level, {.not_null = true, .default_value = "0", .json = "level"})
          .Column("description", &T::Description, longText("description"))
          .Column("color", &T::Color, sized("color", 16))
          .Column("created_at", &T::CreatedAt, createdAt())
          .Column("updated_at", &T::UpdatedAt, updatedAt());
  return t;
}

const db::Table<PropertyClassification>& DescribeTable(const PropertyClassification*) {
  using T = PropertyClassification;
  // applied_at plays the part of created_at here: it is set once at insert, and there is no
  // updated_at beside it.
  static const auto t = db::Table<T>("property_classifications")
                            .Column("id", &T::ID, autoKey())
                            .Column("classification_id", &T::ClassificationID, ref("classification_id"))
                            .Column("object_type_id", &T::ObjectTypeID, ref("object_type_id"))
                            .Column("property_id", &T::PropertyID, ref("property_id"))
                            .Column("applied_by", &T::AppliedBy, sized("applied_by", 64))
                            .Column("applied_at", &T::AppliedAt, createdAt("applied_at"));
  return t;
}

const db::Table<RetentionPolicy>& DescribeTable(const RetentionPolicy*) {
  using T = RetentionPolicy;
  // Unlike terms and classifications, policies may share a name, since the column is not unique.
  // target_id may be null and is a number, not a name as in marking bindings. The defaults for
  // action and is_enabled take effect only when an insert leaves those columns out.
  static const auto t =
      db::Table<T>("retention_policies")
          .Column("id", &T::ID, autoKey())
          .Column("name", &T::Name, sized("name", 128, true))
          .Column("target_type", &T::TargetType, {.size = 32, .not_null = true, .indexed = true, .json = "target_type"})
          .Column("target_id", &T::TargetID, {.indexed = true, .json = "target_id"})
          .Column("retention_days", &T::RetentionDays, {.not_null = true, .json = "retention_days"})
          .Column("action", &T::Action, {.size = 16, .not_null = true, .default_value = "'delete'", .json = "action"})
          .Column("is_enabled", &T::IsEnabled, {.default_value = "true", .json = "is_enabled"})
          .Column("created_at", &T::CreatedAt, createdAt())
          .Column("updated_at", &T::UpdatedAt, updatedAt());
  return t;
}

// Each step stops the run if it fails, so later tables are not touched after an error. The
// ontology tables are not created here.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<GlossaryTerm>(c, db));
  VT_CHECK(db::Migrate<GlossaryPropertyLink>(c, db));
  VT_CHECK(db::Migrate<DataClassification>(c, db));
  VT_CHECK(db::Migrate<PropertyClassification>(c, db));
  VT_CHECK(db::Migrate<RetentionPolicy>(c, db));
  VT_CHECK(db::Migrate<Marking>(c, db));
  VT_CHECK(db::Migrate<MarkingBinding>(c, db));
  VT_CHECK(db::Migrate<UserMarking>(c, db));
  VT_CHECK(db::Migrate<MarkingColumn>(c, db));
  // Has to come last, as it works on the binding and column tables migrated just above. It gives
  // bindings stored without columns their rows, and repeating it adds nothing: the tests migrate
  // twice and still find one row for one binding.
  return NewMarkingService(db)->RecordMissingColumns(c);
}

// ---- JSON

Json ToJson(const Marking& m) { return model::ColumnsToJson(m); }
Json ToJson(const MarkingBinding& b) { return model::ColumnsToJson(b); }

// Written by hand because the view adds names that are not columns of the grant table. A name that
// is empty is left out altogether, so the grant of a deleted user has user_id but no username
// member.
Json ToJson(const UserMarkingView& v) {
  // A brace list made up only of pairs that start with a string becomes a JSON object; an item of
  // any other shape would turn the whole list into an array.
  Json out{{"id", v.ID}, {"user_id", v.UserID}};
  if (!v.Username.empty()) out["username"] = v.Username;
  out["marking_id"] = v.MarkingID;
  if (!v.MarkingName.empty()) out["marking_name"] = v.MarkingName;
  out["created_at"] = text::FormatRFC3339(v.CreatedAt);
  return out;
}

Json ToJson(const GlossaryTerm& t) {
  Json out = model::ColumnsToJson(t);
  // The stored list as it was written; null when the request had none.
  Json synonyms = nullptr;
  // Text that does not parse is no error: synonyms stays null and the rest of the term is still
  // returned.
  if (t.Synonyms && !t.Synonyms->empty())
    if (auto parsed = json::ParseExact(*t.Synonyms, true)) synonyms = std::move(*parsed);
  // Replaces what ColumnsToJson put under this key, so a stored ["a","b"] goes out as a list and
  // not as a string containing one.
  out["synonyms"] = std::move(synonyms);
  return out;
}

Json ToJson(const DataClassification& c) { return model::ColumnsToJson(c); }
Json ToJson(const RetentionPolicy& p) { return model::ColumnsToJson(p); }

// The three IDs are always written, the descriptive members only when they are not empty, so a
// client must expect any of those four to be missing.
Json ToJson(const PropertyRef& r) {
  Json out{{"id", r.ID}, {"object_type_id", r.ObjectTypeID}, {"property_id", r.PropertyID}};
  if (!r.ObjectName.empty()) out["object_name"] = r.ObjectName;
  if (!r.PropertyName.empty()) out["property_name"] = r.PropertyName;
  if (!r.PropertyDisplay.empty()) out["property_display"] = r.PropertyDisplay;
  if (!r.DataType.empty()) out["data_type"] = r.DataType;
  return out;
}

// Only description is dropped when empty. The name, color and applied_by are written even as empty
// strings, so clients can rely on finding them.
Json ToJson(const PropertyClassificationView& v) {
  Json out{{"id", v.ID},
           {"classification_id", v.ClassificationID},
           {"classification_name", v.ClassificationName},
           {"level", v.Level},
           {"color", v.Color}};
  if (!v.Description.empty()) out["description"] = v.Description;
  out["applied_by"] = v.AppliedBy;
  out["applied_at"] = text::FormatRFC3339(v.AppliedAt);
  return out;
}

// The term's ID goes out as term_id, not as id as in the full form of a term. status is always
// present.
Json ToJson(const TermRef& t) {
  Json out{{"term_id", t.TermID}, {"name", t.Name}};
  if (!t.Abbreviation.empty()) out["abbreviation"] = t.Abbreviation;
  if (!t.Category.empty()) out["category"] = t.Category;
  out["status"] = t.Status;
  if (!t.Definition.empty()) out["definition"] = t.Definition;
  return out;
}

// Combines one property with its terms and classifications; the overloads for the two element
// types above decide how each entry looks.
Json ToJson(const PropertyGovernance& g) {
  Json out{{"object_type_id", g.ObjectTypeID},
           {"property_id", g.PropertyID},
           {"object_name", g.ObjectName},
           {"property_name", g.PropertyName}};
  if (!g.PropertyDisplay.empty()) out["property_display"] = g.PropertyDisplay;
  out["data_type"] = g.DataType;
  // Made arrays from the start because a default Json is null: a property with no terms must give
  // [] and not null.
  Json terms = Json::array(), labels = Json::array();
  for (const auto& t : g.Terms) terms.push_back(ToJson(t));
  for (const auto& c : g.Classifications) labels.push_back(ToJson(c));
  out["terms"] = std::move(terms);
  out["classifications"] = std::move(labels);
  return out;
}

// ---- request bodies

Result<MarkingInput> MarkingInputFromJson(const Json& j) {
  // The reader f refers to j, which outlives it in this function. Here and in the readers below,
  // the first member of the wrong type ends the read, and the input filled so far is discarded.
  VT_TRY(auto f, fields::Of(j));
  MarkingInput in;
  VT_CHECK(f.Text("name", in.Name));
  VT_CHECK(f.Text("category", in.Category));
  VT_CHECK(f.Text("description", in.Description));
  return in;
}

// Both texts pass through as sent. The service trims them and checks the kind, so " property "
// works as a target type while "Property" is refused there.
Result<MarkingBindingInput> MarkingBindingInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  MarkingBindingInput in;
  VT_CHECK(f.Text("target_type", in.TargetType));
  VT_CHECK(f.Text("target_id", in.TargetID));
  return in;
}

// A missing user_id arrives at the service as an empty string and is refused there as required,
// not here as a malformed body.
Result<UserMarkingInput> UserMarkingInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  UserMarkingInput in;
  VT_CHECK(f.Text("user_id", in.UserID));
  VT_CHECK(f.Text("marking_id", in.MarkingID));
  return in;
}

Result<GlossaryTermInput> GlossaryTermInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  GlossaryTermInput in;
  VT_CHECK(f.Text("name", in.Name));
  VT_CHECK(f.Text("abbreviation", in.Abbreviation));
  VT_CHECK(f.Text("definition", in.Definition));
  VT_CHECK(f.Text("category", in.Category));
  // Stays without a value when the request has no list, so the caller can tell that from a list
  // sent empty.
  VT_CHECK(f.Texts("synonyms", in.Synonyms));
  VT_CHECK(f.Text("owner_id", in.OwnerID));
  VT_CHECK(f.Text("status", in.Status));
  return in;
}

// A missing ID is not reported here; the field just keeps its starting value, so whoever takes
// this input has to check for it.
Result<PropertyRefInput> PropertyRefInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  PropertyRefInput in;
  VT_CHECK(f.Integer("object_type_id", in.ObjectTypeID));
  VT_CHECK(f.Integer("property_id", in.PropertyID));
  return in;
}

Result<ClassificationInput> ClassificationInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  ClassificationInput in;
  VT_CHECK(f.Text("name", in.Name));
  VT_CHECK(f.Integer("level", in.Level));
  VT_CHECK(f.Text("description", in.Description));
  VT_CHECK(f.Text("color", in.Color));
  return in;
}

// The body names only the classification and who applied it; the property being classified is not
// among its members.
Result<ClassifyRequest> ClassifyRequestFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  ClassifyRequest in;
  VT_CHECK(f.Integer("classification_id", in.ClassificationID));
  VT_CHECK(f.Text("applied_by", in.AppliedBy));
  return in;
}

Result<RetentionPolicyInput> RetentionPolicyInputFromJson(const Json& j) {
  VT_TRY(auto f, fields::Of(j));
  RetentionPolicyInput in;
  VT_CHECK(f.Text("name", in.Name));
  VT_CHECK(f.Text("target_type", in.TargetType));
  VT_CHECK(f.Integer("target_id", in.TargetID));
  VT_CHECK(f.Integer("retention_days", in.RetentionDays));
  VT_CHECK(f.Text("action", in.Action));
  // Read as an optional so that a request without the member is not mistaken for one that switches
  // the policy off.
  VT_CHECK(f.Flag("is_enabled", in.IsEnabled));
  return in;
}

}  // namespace vantri::caldrin::governance
