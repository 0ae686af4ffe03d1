#include "platform/log/trace.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/log.h"

namespace vantri::log {
namespace {

TEST(TraceTest, EmptyIdKeepsTheContextsOwn) {
  ctx::Context bare;
  EXPECT_EQ(TraceID(WithTraceID(bare, "")), "");
  auto traced = WithTraceID(bare, "abc-1");
  EXPECT_EQ(TraceID(WithTraceID(traced, "")), "abc-1");
  auto child = WithTraceID(traced, "abc-2");
  EXPECT_EQ(TraceID(child), "abc-2");
  EXPECT_EQ(TraceID(traced), "abc-1");
}

TEST(TraceTest, RecordsCarryTheIdOnlyWithATracedContext) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink);
  logger.Info(WithTraceID(ctx::Context(), "t-9"), "traced", {{"k", "v"}});
  logger.Info(ctx::Context(), "plain", {{"k", "v"}});
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "k");
  EXPECT_EQ(records[0].attrs[1].key, "trace_id");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[1].value), "t-9");
  ASSERT_EQ(records[1].attrs.size(), 1u);
  EXPECT_EQ(records[1].attrs[0].key, "k");
}

TEST(TraceTest, NewIdsDifferAndAreUuids) {
  auto a = NewTraceID();
  auto b = NewTraceID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace vantri::log
