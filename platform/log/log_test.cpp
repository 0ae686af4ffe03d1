#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantri::log {
namespace {

Time At(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

TEST(Log, FormatRecord) {
  // 2026-12-21T01:02:03.456Z
  Record r{At(1797814923456), Level::Info, "Final DATABASE_URL configured",
           {{"url", "postgresql://u:***@h:5432/db"}, {"n", 42}, {"ok", true}, {"ratio", 0.5},
            {"text", "two words"}, {"empty", ""}, {"eq", "a=b"}, {"nl", "a\nb"}}};
  EXPECT_EQ(FormatRecord(r),
            "2026-12-21T01:02:03.456Z INFO Final DATABASE_URL configured url=postgresql://u:***@h:5432/db n=42 "
            "ok=true ratio=0.5 text=\"two words\" empty=\"\" eq=\"a=b\" nl=\"a\\nb\"");
  Record multi{At(1000), Level::Error, "line1\nline2", {}};
  EXPECT_EQ(FormatRecord(multi), "1970-01-01T00:00:01.000Z ERROR \"line1\\nline2\"");
}

TEST(Log, LevelsAndNames) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  } cases[] = {{"DEBUG", Level::Debug}, {"info", Level::Info}, {" Warn ", Level::Warn},
               {"WARNING", Level::Warn}, {"error", Level::Error}, {"trace", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
}

TEST(Log, ProcessWideSinkFiltersByLevel) {
  auto outer = std::make_shared<MemorySink>();
  ScopedSink outer_scope(outer, Level::Warn);
  auto sink = std::make_shared<MemorySink>();
  {
    ScopedSink scoped(sink, Level::Info);
    Debug("hidden");
    Info("shown", {{"k", "v"}});
    Error("bad", {{"code", 7}});
    SetLevel(Level::Error);
    Warn("hidden too");
  }
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "shown");
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(std::get<std::string>(records[0].attrs.at(0).value), "v");
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(std::get<std::int64_t>(records[1].attrs.at(0).value), 7);
  // Sink and level are restored after the scope.
  EXPECT_EQ(GetLevel(), Level::Warn);
  Error("after");
  EXPECT_EQ(sink->Records().size(), 2u);
  ASSERT_EQ(outer->Records().size(), 1u);
  EXPECT_EQ(outer->Records()[0].message, "after");
}

TEST(Log, TraceIDFromContext) {
  auto sink = std::make_shared<MemorySink>();
  ScopedSink scoped(sink);
  auto with = ctx::Background().WithValue(std::string(ctx::kTraceID), std::string("t-1"));
  Info(with, "traced", {{"a", 1}});
  Info(ctx::Background(), "untraced");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO traced a=1 trace_id=t-1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO untraced")) << lines[1];
}

TEST(Log, LoggerWithOwnSinkAndConcurrentWrites) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Warn);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        logger.Info("dropped");
        logger.Warn("kept", {{"i", i}});
      }
    });
  threads.clear();
  EXPECT_EQ(sink->Records().size(), 400u);
}

TEST(Log, Redacted) {
  EXPECT_EQ(Redacted("s3cret"), "***");
  EXPECT_EQ(Redacted(""), "");
}

TEST(Log, MaskURLPassword) {
  struct Case {
    const char* url;
    const char* masked;  // null: does not parse
  } cases[] = {
      {"postgresql://user:qamberly@localhost:5432/db?sslmode=disable",
       "postgresql://user:***@localhost:5432/db?sslmode=disable"},
      {"postgresql://user@localhost/db", "postgresql://user@localhost/db"},
      {"postgresql://user:@localhost/db", "postgresql://user:***@localhost/db"},
      {"postgresql://u:p@ss@host/db", "postgresql://u:***@host/db"},
      {"mysql://u:p%40x@[::1]:3306/db", "mysql://u:***@[::1]:3306/db"},
      {"./quendel_dev.db", "./quendel_dev.db"},
      {"", ""},
      {"postgresql://localhost:5432/db", "postgresql://localhost:5432/db"},
      {"postgresql://u:pa/ss@localhost:5432/db", nullptr},  // "pa" taken as the port
      {"postgresql://u:p#x@localhost/db", nullptr},
      {"postgresql://u:p%zz@localhost/db", nullptr},
      {"postgresql://u:p w@localhost/db", nullptr},
      {"postgresql://host:54a2/db", nullptr},
      {":nothing", nullptr},
      {"1a:b/c", nullptr},
      {"postgresql://u:p@h/db\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = MaskURLPassword(c.url);
    if (c.masked) {
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(*got, c.masked) << c.url;
    } else {
      EXPECT_FALSE(got.has_value()) << c.url << " -> " << got.value_or("");
    }
  }
}

TEST(Log, MaskURLPasswordChecksExpectedPassword) {
  // "12" parses as a port and "34" as the path: the expected password is not
  // the one found, so nothing of it may be logged.
  EXPECT_FALSE(MaskURLPassword("postgresql://u:12/34@h:5432/db", "12/34").has_value());
  EXPECT_EQ(MaskURLPassword("postgresql://u:pw@h:5432/db", "pw").value(), "postgresql://u:***@h:5432/db");
  EXPECT_EQ(MaskURLPassword("postgresql://u:@h:5432/db", "").value(), "postgresql://u:***@h:5432/db");
}

}  // namespace
}  // namespace vantri::log
