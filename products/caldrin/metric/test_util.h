// The metrics layer's tests: an "order" object type over the table orders
// (order_id key, amount mapped to amt, status, region, created_at of type
// date, day_text of type string), the metric tables, and a small sales
// model the query tests build on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/ierr/ierr.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::metric::testing_util {

using semantic::testing_util::D;
using semantic::testing_util::FakeLoader;

inline semantic::OntologyProperty Prop(std::string name, std::string type, bool pk = false, std::string col = "") {
  semantic::OntologyProperty p;
  p.Name = std::move(name);
  p.DataType = std::move(type);
  p.IsPrimaryKey = pk;
  p.MappedColumn = std::move(col);
  return p;
}

inline semantic::ObjectTypeDetail OrderType() {
  auto d = D(1, "order", "orders",
             {Prop("order_id", "number", true), Prop("amount", "number", false, "amt"), Prop("qty", "number"),
              Prop("status", "enum"), Prop("region", "text"), Prop("created_at", "date"), Prop("day_text", "string")},
             {}, "order_id");
  d.object_type->DataSourceID = 7;
  return d;
}

// "CODE status detail" of a coded error, or the plain text.
inline std::string Coded(const Error& err) {
  auto q = ierr::AsQuendel(err);
  if (!q) return ErrorText(err);
  return q->Code + " " + std::to_string(q->Status) + " " + q->Detail;
}
template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}

// The entity "sales" over the order type with the time dimension
// created_at, the dimensions status, region and day_text (a time dimension
// over a text property), and measures gmv SUM(amount), count COUNT(*) and
// aov SUM(amount)/COUNT(*).
struct SalesModel {
  uint64_t entity = 0, gmv = 0, count = 0, aov = 0;
};

inline SalesModel BuildSales(MetricService& svc, const ctx::Context& c) {
  SalesModel m;
  auto must = [](auto r, const char* what) {
    EXPECT_TRUE(r) << what << ": " << (r ? "" : Coded(r.error()));
    return r ? *r : 0;
  };
  m.entity = must(svc.CreateEntity(c, {.Name = "sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "created_at"}),
                  "entity");
  must(svc.CreateDimension(c, m.entity, {.Name = "created_at", .SourceProperty = "created_at", .IsTimeDimension = true}),
       "created_at");
  for (const char* d : {"status", "region"}) must(svc.CreateDimension(c, m.entity, {.Name = d, .SourceProperty = d}), d);
  must(svc.CreateDimension(c, m.entity, {.Name = "day", .SourceProperty = "day_text", .TimeGrain = "month",
                                         .IsTimeDimension = true}),
       "day");
  m.gmv = must(svc.CreateMeasure(c, m.entity, {.Name = "gmv", .Expression = "SUM(amount)", .AggType = "sum",
                                               .SourceProperty = "amount"}),
               "gmv");
  m.count = must(svc.CreateMeasure(c, m.entity, {.Name = "count", .Expression = "COUNT(*)", .AggType = "count"}),
                 "count");
  m.aov = must(svc.CreateMeasure(c, m.entity, {.Name = "aov", .Expression = "SUM(amount)/COUNT(*)", .AggType = "sum",
                                               .Type = "ratio", .Numerator = "SUM(amount)", .Denominator = "COUNT(*)"}),
               "aov");
  return m;
}

}  // namespace vantri::caldrin::metric::testing_util
