#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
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

namespace vantri::log {
namespace {

// Lines written by many threads at once reach the stream whole, one per
// record, the long ones too.
TEST(Log, StderrSinkWritesWholeLinesFromManyThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ::dup2(fds[1], STDERR_FILENO);
  {
    auto sink = NewStderrSink();
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          std::string pad(i % 50 == 0 ? 10000 : 20, static_cast<char>('a' + t));
          sink->Write({At(1000), Level::Info, "HTTP request", {{"t", t}, {"i", i}, {"pad", pad}}});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < got.size();) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(got.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 1600u);
  std::set<std::string> seen(lines.begin(), lines.end());
  EXPECT_EQ(seen.size(), 1600u);
  for (int t = 0; t < 8; ++t) {
    for (int i : {0, 1, 50, 199}) {
      std::string pad(i % 50 == 0 ? 10000 : 20, static_cast<char>('a' + t));
      std::string want = "1970-01-01T00:00:01.000Z INFO HTTP request t=" + std::to_string(t) +
                         " i=" + std::to_string(i) + " pad=" + pad;
      EXPECT_TRUE(seen.count(want)) << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace vantri::log
