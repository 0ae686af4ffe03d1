#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "platform/audit/audit_testing.h"
#include "platform/audit/export.h"
#include "platform/audit/service.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HookedRepo;

const ctx::Context kCtx = ctx::Background();

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file stem an archive run at t uses (local time).
std::string StemAt(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  std::ostringstream os;
  os << "audit_" << std::put_time(&local, "%Y%m%d_%H%M%S");
  return os.str();
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ArchiveTest : public testing::SQLiteAuditTest {
 protected:
  void SetUp() override {
    SQLiteAuditTest::SetUp();
    if (HasFatalFailure()) return;
    root = tmp;
    dir = root / "data" / "archives";
    impl = Repo();
  }
  void TearDown() override {
    svc.reset();
    SQLiteAuditTest::TearDown();
  }

  std::shared_ptr<auditService> Service(std::shared_ptr<repository::AuditLogRepository> repo) {
    return std::make_shared<auditService>(std::move(repo), logger, 1, testing::kProduct, dir.string());
  }

  void Put(std::string user, std::string type, std::string ts, std::optional<std::string> details,
           std::string result = "SUCCESS", std::string ref_type = "", std::string ref_id = "") {
    model::AuditLog r;
    r.UserID = std::move(user);
    r.EventType = std::move(type);
    auto t = text::ParseRFC3339(ts);
    ASSERT_TRUE(t) << ts;
    r.Timestamp = *t;
    r.ActionDetails = std::move(details);
    r.Result = std::move(result);
    if (!ref_type.empty()) r.RefType = ref_type;
    if (!ref_id.empty()) r.RefID = ref_id;
    AT_ASSERT_OK(impl->Create(kCtx, r));
  }

  // Four events of 2020 and one of yesterday.
  void PutMixed() {
    Put("alice", "USER_LOGIN", "2020-01-01T00:00:00.25Z", std::nullopt);
    Put("bob", "ROLE_UPDATE", "2020-01-02T00:00:00Z", R"({"z":1,"a":{"y":"<b>","b":null}})", "SUCCESS",
        "ai_decision", "t-1");
    Put("carol", "X", "2020-01-03T00:00:00.5Z", "null", "FAILURE");
    Put("dan", "X", "2020-01-04T00:00:00Z", "[1]");
    Put("eve", "RECENT", text::FormatRFC3339(text::Now() - 24h), R"({"k":"v"})");
  }

  fs::path root, dir;
  std::shared_ptr<repository::auditLogRepositoryImpl> impl;
  std::shared_ptr<auditService> svc;
};

TEST_F(ArchiveTest, MovesOldEventsIntoOneJSONLinesFile) {
  PutMixed();
  svc = Service(impl);
  const Time before = text::Now();
  // Below 0 archives like 90 days.
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, -5));
  EXPECT_EQ(res.Count, 4);
  EXPECT_EQ(res.StartTime, vantri::testing::Must(text::ParseRFC3339("2020-01-01T00:00:00.25Z")));
  EXPECT_EQ(res.EndTime, vantri::testing::Must(text::ParseRFC3339("2020-01-04T00:00:00Z")));
  EXPECT_GE(res.ArchivedAt, before);

  const fs::path file = res.FilePath;
  EXPECT_EQ(file.parent_path(), dir);
  const std::string name = file.filename().string();
  EXPECT_TRUE(name == StemAt(before) + ".jsonl" || name == StemAt(before + 1s) + ".jsonl") << name;
  EXPECT_EQ(Names(dir), std::vector<std::string>{name});
  EXPECT_EQ((fs::status(dir).permissions() & ~fs::perms(0755) & fs::perms::all), fs::perms::none);
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));

  // Newest first; no details for NULL, null or a non-object; empty
  // references left out; nested keys in byte order.
  const std::string want =
      R"({"id":"4","user_id":"dan","timestamp":"2020-01-04T00:00:00Z","event_type":"X","result":"SUCCESS"})"
      "\n"
      R"({"id":"3","user_id":"carol","timestamp":"2020-01-03T00:00:00.5Z","event_type":"X","result":"FAILURE"})"
      "\n"
      R"({"id":"2","user_id":"bob","timestamp":"2020-01-02T00:00:00Z","event_type":"ROLE_UPDATE",)"
      R"("action_details":{"a":{"b":null,"y":"\u003cb\u003e"},"z":1},"result":"SUCCESS","ref_type":"ai_decision",)"
      R"("ref_id":"t-1"})"
      "\n"
      R"({"id":"1","user_id":"alice","timestamp":"2020-01-01T00:00:00.25Z","event_type":"USER_LOGIN",)"
      R"("result":"SUCCESS"})"
      "\n";
  EXPECT_EQ(ReadFile(file), want);
  EXPECT_EQ(res.SizeBytes, static_cast<int64_t>(want.size()));

  auto left = testing::RowsByID(kCtx, db());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].UserID, "eve");

  AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].FilePath, res.FilePath);
  EXPECT_EQ(archives[0].Count, 4);
  EXPECT_EQ(archives[0].SizeBytes, res.SizeBytes);
  EXPECT_EQ(archives[0].Product, "ostrel");
  EXPECT_EQ(archives[0].StartTime, res.StartTime);
  EXPECT_EQ(testing::CountMessage(*sink, "审计归档完成"), 1);

  // 0 days: everything up to now, into a second file that never replaces
  // the first (the same second gives a suffix).
  AT_ASSERT_OK_AND_ASSIGN(auto all, svc->Archive(kCtx, 0));
  EXPECT_EQ(all.Count, 1);
  EXPECT_NE(all.FilePath, res.FilePath);
  EXPECT_EQ(ReadFile(file), want);
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 0u);
  AT_ASSERT_OK_AND_ASSIGN(auto both, svc->ArchiveStatus(kCtx));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].FilePath, all.FilePath);

  EXPECT_EQ(json::Write(ToJson(AuditArchiveResult{.Count = 1, .FilePath = "f", .SizeBytes = 2,
                                                  .StartTime = res.StartTime, .EndTime = res.EndTime,
                                                  .ArchivedAt = res.EndTime})),
            R"({"count":1,"file_path":"f","size_bytes":2,"start_time":"2020-01-01T00:00:00.25Z",)"
            R"("end_time":"2020-01-04T00:00:00Z","archived_at":"2020-01-04T00:00:00Z"})");
}

TEST_F(ArchiveTest, NothingOldWritesNothing) {
  Put("eve", "RECENT", text::FormatRFC3339(text::Now() - 24h), std::nullopt);
  svc = Service(impl);
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 90));
  EXPECT_EQ(res.Count, 0);
  EXPECT_EQ(res.FilePath, "");
  EXPECT_EQ(res.SizeBytes, 0);
  EXPECT_TRUE(text::IsZero(res.StartTime));
  EXPECT_TRUE(text::IsZero(res.EndTime));
  EXPECT_FALSE(text::IsZero(res.ArchivedAt));
  EXPECT_FALSE(fs::exists(dir));
  AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
  EXPECT_TRUE(archives.empty());
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 1u);
  EXPECT_EQ(testing::CountMessage(*sink, "审计归档：无超期事件可归档"), 1);
}

TEST_F(ArchiveTest, ATakenNameGetsASuffix) {
  Put("alice", "OLD", "2020-01-01T00:00:00Z", std::nullopt);
  svc = Service(impl);
  fs::create_directories(dir);
  // Every name the run can take within the next three seconds is taken.
  const Time now = text::Now();
  std::vector<std::string> stems;
  for (auto d : {0s, 1s, 2s}) {
    stems.push_back(StemAt(now + d));
    std::ofstream(dir / (stems.back() + ".jsonl")) << "keep";
  }
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 0));
  const std::string name = fs::path(res.FilePath).filename().string();
  bool suffixed = false;
  for (const auto& s : stems) suffixed = suffixed || name == s + "_1.jsonl";
  EXPECT_TRUE(suffixed) << name;
  for (const auto& s : stems) EXPECT_EQ(ReadFile(dir / (s + ".jsonl")), "keep");
  EXPECT_TRUE(ReadFile(res.FilePath).starts_with(R"({"id":"1","user_id":"alice")"));
  EXPECT_EQ(Names(dir).size(), 4u);  // no temporary file left
}

TEST_F(ArchiveTest, FailedRegistrationKeepsTheRowsAndTheFile) {
  PutMixed();
  AT_ASSERT_OK(db().Exec(kCtx, "DROP TABLE audit_archives"));
  svc = Service(impl);
  auto res = svc->Archive(kCtx, 0);
  ASSERT_FALSE(res);
  auto q = ierr::AsQuendel(res.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "事务化归档（删除+登记）失败");
  EXPECT_TRUE(ErrorText(q->Cause).starts_with("failed to create audit archive record: ")) << ErrorText(q->Cause);
  // The deletion was rolled back; the written file stays.
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 5u);
  auto names = Names(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".jsonl"));
  EXPECT_FALSE(names[0].starts_with("."));

  auto status = svc->ArchiveStatus(kCtx);
  ASSERT_FALSE(status);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(status.error())).Detail, "查询归档记录失败");
}

TEST_F(ArchiveTest, StepFailuresNameTheStep) {
  Put("alice", "OLD", "2020-01-01T00:00:00Z", std::nullopt);
  // The folder cannot be created under a regular file.
  std::ofstream(root / "file") << "x";
  auto blocked = std::make_shared<auditService>(impl, logger, 1, testing::kProduct, (root / "file" / "a").string());
  auto r = blocked->Archive(kCtx, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(r.error())).Detail, "创建归档目录失败: " + (root / "file" / "a").string());

  auto cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  svc = Service(impl);
  auto q = svc->Archive(cancelled, 0);
  ASSERT_FALSE(q);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(q.error())).Detail, "查询待归档审计事件失败");
  EXPECT_TRUE(Is(q.error(), ctx::ErrCanceled()));
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 1u);
}

TEST_F(ArchiveTest, TwoStepPathWithoutTheTransaction) {
  PutMixed();
  svc = Service(std::make_shared<testing::ForwardingRepo>(impl));
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 90));
  EXPECT_EQ(res.Count, 4);
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 1u);
  AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].Count, 4);
}

TEST_F(ArchiveTest, RunsOfOneServiceNeverOverlap) {
  PutMixed();
  auto repo = std::make_shared<HookedRepo>(impl);
  std::atomic<bool> inside{false}, overlapped{false};
  repo->on_query = [&](const ctx::Context&) -> Status {
    if (inside.exchange(true)) overlapped = true;
    std::this_thread::sleep_for(20ms);  // widens the window a second run would need
    inside = false;
    return {};
  };
  svc = Service(repo);
  std::vector<std::thread> runs;
  std::atomic<int64_t> archived{0};
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      auto r = svc->Archive(kCtx, 90);
      ASSERT_TRUE(r) << ErrorText(r.error());
      archived += r->Count;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(archived.load(), 4);
}

}  // namespace
}  // namespace vantri::audit

namespace vantri::audit {
namespace {

// Archives that hold user activity: a folder and files for the owner only;
// the parents made on the way keep 0755.
TEST_F(ArchiveTest, PrivateModesForTheFolderAndItsFiles) {
  PutMixed();
  svc = Service(impl);
  svc->SetArchiveModes({.folder = 0700, .file = 0600});
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 30));
  ASSERT_EQ(res.Count, 4);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(res.FilePath).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & ~fs::perms(0755) & fs::perms::all, fs::perms::none);
}

// The streamed exports hand on exactly the built ones, in pieces, with the
// rows read one at a time or (a repository that cannot) all at once; a
// writer that refuses ends the export with its own error.
TEST_F(ArchiveTest, StreamedExportsEqualTheBuiltOnes) {
  const std::string note(300, 'n');
  for (int i = 0; i < 600; ++i)
    Put("u" + std::to_string(i % 7), i % 2 ? "A" : "B", "2021-03-0" + std::to_string(1 + i % 9) + "T00:00:00Z",
        R"({"note":")" + note + R"(", "i":)" + std::to_string(i) + "}");
  domain::AuditExportFilter filter;
  filter.EventTypes = {"A"};
  for (auto repo : std::vector<std::shared_ptr<repository::AuditLogRepository>>{
           impl, std::make_shared<testing::ForwardingRepo>(impl)}) {
    svc = Service(repo);
    AT_ASSERT_OK_AND_ASSIGN(auto csv, svc->ExportCSV(kCtx, filter));
    AT_ASSERT_OK_AND_ASSIGN(auto json_text, svc->ExportJSON(kCtx, filter));
    std::string streamed_csv, streamed_json;
    int pieces = 0;
    AT_ASSERT_OK(svc->WriteCSV(kCtx, filter, [&](std::string_view s) -> Status {
      streamed_csv += s;
      ++pieces;
      return {};
    }));
    AT_ASSERT_OK(svc->WriteJSON(kCtx, filter, [&](std::string_view s) -> Status {
      streamed_json += s;
      return {};
    }));
    EXPECT_EQ(streamed_csv, csv);
    EXPECT_EQ(streamed_json, json_text);
    EXPECT_GT(pieces, 1);

    const Error gone = NewError("client went away");
    int calls = 0;
    auto st = svc->WriteCSV(kCtx, filter, [&](std::string_view) -> Status {
      ++calls;
      return Fail(gone);
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), gone);
    EXPECT_EQ(calls, 1);
  }
  // No row selected: the mark and header alone, and [].
  filter.EventTypes = {"NONE"};
  std::string empty_csv, empty_json;
  AT_ASSERT_OK(svc->WriteCSV(kCtx, filter, [&](std::string_view s) -> Status { return empty_csv += s, Status{}; }));
  AT_ASSERT_OK(svc->WriteJSON(kCtx, filter, [&](std::string_view s) -> Status { return empty_json += s, Status{}; }));
  EXPECT_EQ(empty_csv, MarshalAuditCSV({}));
  EXPECT_EQ(empty_json, "[]");
}

}  // namespace
}  // namespace vantri::audit

namespace vantri::audit {
namespace {

class ArchiveStreamTest : public ArchiveTest {
 protected:
  // Old events with details of about 300 bytes: well over one write buffer.
  void PutMany(int n) {
    const std::string note(300, 'n');
    for (int i = 0; i < n; ++i)
      Put("u" + std::to_string(i), "OLD", "2020-02-0" + std::to_string(1 + i % 9) + "T00:00:00Z",
          R"({"note":")" + note + R"("})");
  }
  // The sizes of the files in the folder whose names begin with '.'.
  std::vector<uintmax_t> HiddenSizes() const {
    std::vector<uintmax_t> out;
    for (const auto& name : Names(dir))
      if (name.starts_with(".")) out.push_back(fs::file_size(dir / name));
    return out;
  }
};

// The rows go to the file while they are read: the unfinished file already
// holds the first ones, under a name no archive has.
TEST_F(ArchiveStreamTest, RowsAreWrittenAsTheyAreRead) {
  PutMany(3000);
  auto repo = std::make_shared<HookedRepo>(impl);
  int seen = 0;
  std::vector<uintmax_t> midway;
  std::vector<std::string> names_midway;
  repo->on_row = [&](const model::AuditLog&) -> Status {
    if (++seen == 2500) {
      midway = HiddenSizes();
      names_midway = Names(dir);
    }
    return {};
  };
  svc = Service(repo);
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 0));
  EXPECT_EQ(res.Count, 3000);
  ASSERT_EQ(midway.size(), 1u);
  EXPECT_GT(midway[0], 0u);
  EXPECT_EQ(names_midway.size(), 1u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{fs::path(res.FilePath).filename().string()});
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(res.FilePath)), res.SizeBytes);
  EXPECT_TRUE(testing::RowsByID(kCtx, db()).empty());
}

// A read that breaks off partway leaves no archive file, no archive row and
// every event in the table.
TEST_F(ArchiveStreamTest, AReadBrokenOffLeavesNothingArchived) {
  PutMany(3000);
  auto repo = std::make_shared<HookedRepo>(impl);
  int seen = 0;
  repo->on_row = [&](const model::AuditLog&) -> Status {
    if (++seen == 2500) return Fail(NewError("connection lost"));
    return {};
  };
  svc = Service(repo);
  auto res = svc->Archive(kCtx, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(res.error())).Detail, "查询待归档审计事件失败");
  EXPECT_EQ(seen, 2500);
  EXPECT_TRUE(Names(dir).empty()) << Names(dir).size();
  EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 3000u);
  AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
  EXPECT_TRUE(archives.empty());
}

// A run killed (SIGKILL) while it reads, or after the file got its name but
// before the transaction, records no archive and deletes no event; only a
// file that holds every row may carry an archive's name.
TEST_F(ArchiveStreamTest, AKilledRunRecordsNothingAndDeletesNothing) {
#if defined(__SANITIZE_THREAD__)
  // The child opens connections that start threads, and ThreadSanitizer ends
  // a child of a process with threads when it starts one.
  GTEST_SKIP() << "threads in a forked child are not supported by ThreadSanitizer";
#endif
  PutMany(3000);
  for (bool in_read : {true, false}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own connections: none of the parent's is used here.
      auto own = db::Database::Open(tdb->url());
      if (!own) ::_exit(2);
      auto repo = std::make_shared<HookedRepo>(std::make_shared<repository::auditLogRepositoryImpl>(*own, testing::kTable));
      int seen = 0;
      if (in_read) {
        repo->on_row = [&](const model::AuditLog&) -> Status {
          if (++seen == 2500) ::raise(SIGKILL);
          return {};
        };
      } else {
        repo->on_archive_tx = [](const ctx::Context&) -> Status {
          ::raise(SIGKILL);
          return {};
        };
      }
      auditService child(repo, logger, 1, testing::kProduct, dir.string());
      (void)child.Archive(kCtx, 0);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << in_read << " status " << status;

    EXPECT_EQ(testing::RowsByID(kCtx, db()).size(), 3000u) << in_read;
    svc = Service(impl);
    AT_ASSERT_OK_AND_ASSIGN(auto archives, svc->ArchiveStatus(kCtx));
    EXPECT_TRUE(archives.empty()) << in_read;
    for (const auto& name : Names(dir)) {
      if (name.starts_with(".")) continue;
      const std::string body = ReadFile(dir / name);
      EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3000) << in_read << " " << name;
    }
  }
}

// A folder an earlier run left open to others loses every permission
// beyond the private mode.
TEST_F(ArchiveStreamTest, AnExistingFolderIsNarrowedToThePrivateMode) {
  for (auto [before, after] : std::vector<std::pair<unsigned, unsigned>>{{0755, 0700}, {0777, 0700}, {0710, 0700}}) {
    Put("alice", "OLD", "2020-01-01T00:00:00Z", std::nullopt);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(before));
    svc = Service(impl);
    svc->SetArchiveModes({.folder = 0700, .file = 0600, .narrow_existing = true});
    AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 0));
    ASSERT_EQ(res.Count, 1);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(after)) << std::oct << before;
  }
  // Without narrowing (the default) an existing folder keeps its mode.
  Put("alice", "OLD", "2020-01-01T00:00:00Z", std::nullopt);
  fs::permissions(dir, fs::perms(0750));
  svc = Service(impl);
  AT_ASSERT_OK_AND_ASSIGN(auto res, svc->Archive(kCtx, 0));
  ASSERT_EQ(res.Count, 1);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0750));
}

}  // namespace
}  // namespace vantri::audit
