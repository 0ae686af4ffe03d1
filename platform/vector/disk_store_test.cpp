/*
 * Runs the disk store through its public calls in a real folder under the system temp directory
 * and checks returned values, the files on disk and what a fresh opening reads back. Several tests
 * open a second store over the same path while the first is still alive, so the second sees only
 * what had already reached the store file or its log. Small changes go to the log, so tests that
 * look at the store file first call Compact or drop the last owner. Others write the file or log
 * by hand before opening, to reach damaged or partial content.
 */
#include "platform/vector/disk_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "testing/must.h"

namespace vantri::vector {
namespace {

namespace fs = std::filesystem;

class DiskStoreTest : public ::testing::Test {
 protected:
  // The process id and test name together keep parallel runs and neighbouring tests apart; the
  // removal clears what an earlier process with the same id may have left. "sub" is not created
  // here, so the store has to make its own folder on the first write.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vector-disk-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "store.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The error text is evaluated only when the check fails, so a successful open never touches
  // error(). A failed open returns null, which is why callers assert on the pointer before using
  // it.
  std::shared_ptr<DiskVectorStore> Open() {
    auto s = NewDiskVectorStore(path_);
    EXPECT_TRUE(s) << ErrorText(s.error());
    return s ? *s : nullptr;
  }
  void WriteFile(const std::string& content) {
    fs::create_directories(fs::path(path_).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a store opens it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static PayloadRef P(Json j) { return std::make_shared<const Json>(std::move(j)); }

  ctx::Context c_ = ctx::Background();
  fs::path dir_;
  std::string path_;
};

// Entries go in as "b" then "a", and payload keys as "z" then "a", while the expected text has
// both sorted: the file depends on the content, not on the order of writes. It also fixes the
// two-space indent, the missing final newline and 0.1f printed as 0.1 rather than as its longer
// double value.
TEST_F(DiskStoreTest, MissingFileThenFirstAddCreatesFileInFixedFormat) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(s->Add(c_, "kb", "b", std::vector<float>{0.1f, -2}, P({{"z", 1}, {"a", "x"}})));
  ASSERT_TRUE(s->Add(c_, "kb", "a", std::vector<float>{1}, nullptr));
  ASSERT_TRUE(s->Add(c_, "empty", "x", std::vector<float>{1}, nullptr));
  // Deleting the only entry leaves the collection itself, which is why the expected text holds
  // "empty": {}.
  ASSERT_TRUE(s->Delete(c_, "empty", "x"));
  EXPECT_FALSE(fs::exists(path_)) << "changes go to the log until it is folded in";
  ASSERT_TRUE(s->Compact());
  EXPECT_FALSE(fs::exists(s->LogPath()));
  EXPECT_EQ(ReadFile(),
            "{\n"
            "  \"empty\": {},\n"
            "  \"kb\": {\n"
            "    \"a\": {\n"
            "      \"vector\": [\n"
            "        1\n"
            "      ],\n"
            "      \"payload\": null\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"vector\": [\n"
            "        0.1,\n"
            "        -2\n"
            "      ],\n"
            "      \"payload\": {\n"
            "        \"a\": \"x\",\n"
            "        \"z\": 1\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // Read back: same vectors and payloads.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(vantri::testing::Must(again->Count(c_, "kb")), 2);
  EXPECT_EQ(vantri::testing::Must(again->Count(c_, "empty")), 0);
  // The dot product of this vector with itself is 4.01, so a score of 1 shows that scores are
  // divided by the vector lengths.
  auto hits = again->Search(c_, "kb", std::vector<float>{0.1f, -2}, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ID, "b");
  EXPECT_FLOAT_EQ((*hits)[0].Score, 1.0f);
  EXPECT_EQ((*(*hits)[0].Payload)["a"], "x");
  // No temp files left behind.
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    EXPECT_EQ(e.path().filename(), "store.json");
  }
}

// A file of zero bytes is not valid JSON, yet it has to open as an empty store instead of failing
// as damaged.
TEST_F(DiskStoreTest, EmptyStoreAndEmptyFile) {
  WriteFile("");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 0);
  ASSERT_TRUE(s->Add(c_, "kb", "a", std::vector<float>{1}, nullptr));
  ASSERT_TRUE(s->ClearCollection(c_, "kb"));
  s.reset();  // the last owner folds the log in
  // Clearing removes the collection's name too; deleting its last entry would have left "kb": {}
  // here.
  EXPECT_EQ(ReadFile(), "{}");
}

TEST_F(DiskStoreTest, DamagedFileFailsAndStaysUntouched) {
  const std::string bad = "{\"kb\": {\"a\": ";
  WriteFile(bad);
  // The sink must be in place before the store opens, because the record is written during
  // loading.
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  auto s = NewDiskVectorStore(path_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(ErrorText(s.error()).starts_with("load disk vector store: ")) << ErrorText(s.error());
  EXPECT_EQ(ReadFile(), bad);
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "向量库落盘文件解析失败，坏文件已原样保留待人工处理");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "path");
  EXPECT_EQ(records[0].attrs[1].key, "size_bytes");
  // std::get throws on another alternative, so this also fixes the attribute's type as a 64-bit
  // integer.
  EXPECT_EQ(std::get<std::int64_t>(records[0].attrs[1].value), static_cast<std::int64_t>(bad.size()));
  EXPECT_EQ(records[0].attrs[2].key, "error");
}

// Null is tried at three levels: the whole document, a collection and a single entry. The Add
// afterwards shows that the loaded store is also writable.
TEST_F(DiskStoreTest, NullPartsLoadEmpty) {
  for (const char* content : {"null", "{\"kb\": null}", "{\"kb\": {\"a\": null, \"b\": {\"vector\": [1, 0]}}}"}) {
    // The previous round's store is destroyed at the end of the loop body, which folds its log in.
    // A log left behind would be replayed on top of this content.
    WriteFile(content);
    auto s = Open();
    ASSERT_TRUE(s) << content;
    ASSERT_TRUE(s->Add(c_, "kb", "c", std::vector<float>{1, 0}, nullptr)) << content;
    auto hits = s->Search(c_, "kb", std::vector<float>{1, 0}, 10);
    ASSERT_TRUE(hits);
    EXPECT_FALSE(hits->empty()) << content;
  }
}

// Rejected writes must leave nothing behind, so the count is checked after all the failures. An
// empty batch is not an error, but an empty collection name is.
TEST_F(DiskStoreTest, WriteValidation) {
  auto s = Open();
  ASSERT_TRUE(s);
  const std::vector<float> v{1, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->Add(c_, "", "a", v, nullptr))), "collection and id must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->Add(c_, "kb", "", v, nullptr))), "collection and id must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->Add(c_, "kb", "a", {}, nullptr))), "vector must not be empty");
  auto st = s->Add(c_, "kb", "a", std::vector<float>{1, nan}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ierr::HasCode(st.error(), "INVALID_REQUEST"));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->UpsertBatch(c_, "", {{"a", v, nullptr}}))), "collection must not be empty");
  EXPECT_TRUE(s->UpsertBatch(c_, "kb", {}));

  std::vector<Item> items{{"a", v, nullptr}, {"b", v, nullptr}, {"", v, nullptr}};
  // Positions in batch errors count from 0, so "item 2" is the third item.
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->UpsertBatch(c_, "kb", items))), "item 2: id must not be empty");
  items[2] = {"c", {}, nullptr};
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->UpsertBatch(c_, "kb", items))), "item 2: vector must not be empty");
  items[2] = {"c", {inf, 1}, nullptr};
  st = s->UpsertBatch(c_, "kb", items);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ierr::HasCode(st.error(), "INVALID_REQUEST"));
  EXPECT_NE(ErrorText(st.error()).find("item 2"), std::string::npos);
  // Items 0 and 1 were valid in each failed batch, yet none was stored: a batch is checked
  // completely before its first item is applied.
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 0);
  EXPECT_FALSE(fs::exists(path_));

  // Two items with one id: the later one stays.
  ASSERT_TRUE(s->UpsertBatch(c_, "kb", {{"a", {1, 0}, P({{"v", 1}})}, {"a", {0, 1}, P({{"v", 2}})}}));
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 1);
  auto hits = s->Search(c_, "kb", std::vector<float>{0, 1}, 1);
  ASSERT_TRUE(hits);
  // The first item's vector {1, 0} would score 0 against {0, 1}, so a score of 1 proves that the
  // later vector replaced it.
  EXPECT_FLOAT_EQ((*hits)[0].Score, 1.0f);
  EXPECT_EQ((*(*hits)[0].Payload)["v"], 2);
  // Add replaces too.
  ASSERT_TRUE(s->Add(c_, "kb", "a", std::vector<float>{1, 0}, nullptr));
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 1);
  // Replacing an entry without a payload drops the old payload; the two are not merged.
  EXPECT_EQ((vantri::testing::Must(s->Search(c_, "kb", std::vector<float>{1, 0}, 1)))[0].Payload, nullptr);
}

TEST_F(DiskStoreTest, SearchLimitsOrderAndOddVectors) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<Item> items;
  // Against the query {1, 0}, item i scores 1/sqrt(1 + i*i): 1, 0.707, 0.447 and so on, strictly
  // falling, so the expected ranking has no ties.
  for (int i = 0; i < 25; ++i) items.push_back({"v" + std::to_string(i), {1.0f, static_cast<float>(i)}, nullptr});
  ASSERT_TRUE(s->UpsertBatch(c_, "kb", items));
  auto hits = s->Search(c_, "kb", std::vector<float>{1, 0}, 0);
  ASSERT_TRUE(hits);
  // A top_k of 0 means the default of 10 hits, not none and not all 25.
  ASSERT_EQ(hits->size(), 10u);
  EXPECT_EQ((*hits)[0].ID, "v0");
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].Score, (*hits)[i].Score);
  // By id, "v10" would sort before "v2"; "v9" in tenth place shows that the score decides the
  // order.
  EXPECT_EQ((*hits)[9].ID, "v9");

  ASSERT_TRUE(s->UpsertBatch(c_, "two", {{"a", {1, 0}, nullptr}, {"zero", {0, 0}, nullptr}, {"long", {1, 0, 0}, nullptr}}));
  // The opposite direction gives "a" a score of -1. A vector of length zero has no direction and
  // scores 0 instead of dividing by zero, so it ranks first.
  hits = s->Search(c_, "two", std::vector<float>{-1, 0}, 3);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);  // the 3-component vector is left out
  EXPECT_EQ((*hits)[0].ID, "zero");
  EXPECT_EQ((*hits)[0].Score, 0.0f);
  EXPECT_EQ((*hits)[1].ID, "a");
  // A query whose length matches no stored vector, an empty query and an unknown collection all
  // give an empty result, not an error.
  EXPECT_TRUE(vantri::testing::Must(s->Search(c_, "two", std::vector<float>{1, 2, 3, 4}, 3)).empty());
  EXPECT_TRUE(vantri::testing::Must(s->Search(c_, "two", std::vector<float>{}, 3)).empty());
  EXPECT_TRUE(vantri::testing::Must(s->Search(c_, "nowhere", std::vector<float>{1, 0}, 3)).empty());
  EXPECT_TRUE(vantri::testing::Must(s->QueryWithFilter(c_, "nowhere", std::vector<float>{1, 0}, 3, {})).empty());
}

TEST_F(DiskStoreTest, QueryWithFilter) {
  auto s = Open();
  ASSERT_TRUE(s);
  // The growing second component makes the scores fall in the order listed (about 1, 0.995, 0.981,
  // 0.958), so the expected id lists can be compared in order.
  ASSERT_TRUE(s->UpsertBatch(c_, "md", {{"text3", {1, 0}, P({{"data_source", "3"}})},
                                        {"num3", {1, 0.1f}, P({{"data_source", 3}})},
                                        {"flag", {1, 0.2f}, P({{"data_source", true}})},
                                        {"none", {1, 0.3f}, nullptr}}));
  auto ids = [&](const Filter& f) {
    std::vector<std::string> out;
    auto hits = s->QueryWithFilter(c_, "md", std::vector<float>{1, 0}, 10, f);
    EXPECT_TRUE(hits);
    for (const auto& h : *hits) {
      EXPECT_FALSE(h.FilterDegraded);
      out.push_back(h.ID);
    }
    return out;
  };
  // An empty filter value means no filtering, so even the entry without a payload is returned.
  EXPECT_EQ(ids({{"data_source", ""}}), (std::vector<std::string>{"text3", "num3", "flag", "none"}));
  // Payload values are compared by their text: the string "3" and the number 3 both match, and
  // true matches "true" below.
  EXPECT_EQ(ids({{"data_source", "3"}}), (std::vector<std::string>{"text3", "num3"}));
  EXPECT_EQ(ids({{"data_source", "true"}}), (std::vector<std::string>{"flag"}));
  EXPECT_TRUE(ids({{"data_source", "4"}}).empty());
}

TEST_F(DiskStoreTest, DeleteByDocAndNoOpDeletes) {
  auto s = Open();
  ASSERT_TRUE(s);
  const std::vector<std::pair<std::string, Json>> uris = {
      {"own", "res://doc/12"},        {"q", "res://doc/12?chunk=1"}, {"hash", "res://doc/12#a"},
      {"slash", "res://doc/12/p"},    {"colon", "res://doc/12:2"},   {"digit", "res://doc/120"},
      {"letter", "res://doc/12b"},    {"number", 12},                {"other", "res://doc/7"},
  };
  std::vector<Item> items;
  for (const auto& [id, uri] : uris) items.push_back({id, {1, 0}, P({{"uri", uri}})});
  ASSERT_TRUE(s->UpsertBatch(c_, "kb", items));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->DeleteByDoc(c_, "kb", ""))), "collection/docRef must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(s->DeleteByDoc(c_, "", "x"))), "collection/docRef must not be empty");
  ASSERT_TRUE(s->DeleteByDoc(c_, "kb", "res://doc/12"));
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 4);
  // The first store is still open, so this one has to learn of the deletions from the files.
  auto again = Open();
  std::vector<std::string> left;
  auto hits = again->Search(c_, "kb", std::vector<float>{1, 0}, 100);
  ASSERT_TRUE(hits);
  for (const auto& h : *hits) left.push_back(h.ID);
  // All the vectors are equal and so are their scores; sorting keeps the check independent of how
  // ties are ordered.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"digit", "letter", "number", "other"}));

  // Deletes of what does not exist write nothing.
  ASSERT_TRUE(s->Compact());
  // Rewriting the file with the same bytes would pass a check of the content alone, so the write
  // time is compared as well.
  const auto before = fs::last_write_time(path_);
  const std::string content = ReadFile();
  ASSERT_TRUE(s->Delete(c_, "kb", "missing"));
  ASSERT_TRUE(s->Delete(c_, "nowhere", "x"));
  ASSERT_TRUE(s->ClearCollection(c_, "nowhere"));
  ASSERT_TRUE(s->DeleteByDoc(c_, "kb", "res://doc/99"));
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(ReadFile(), content);
  EXPECT_FALSE(fs::exists(s->LogPath()));
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "nowhere")), 0);
  EXPECT_TRUE(s->Health(c_));
}

// Opening succeeds because no store file is found, and the first write then fails on the folder. A
// failed status from Add therefore does not mean the change was rolled back: it is already visible
// to readers.
TEST_F(DiskStoreTest, SaveFailureKeepsChangeInMemory) {
  // The store's folder is a file: the save fails, the change stays visible.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub") << "x";
  auto s = Open();
  ASSERT_TRUE(s);
  auto st = s->Add(c_, "kb", "a", std::vector<float>{1}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("create vector store dir: ")) << ErrorText(st.error());
  EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 1);
}

TEST_F(DiskStoreTest, ChangesSinceTheLastSaveAreReadBackFromTheLog) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->UpsertBatch(c_, "kb", {{"a", {1, 0}, P({{"uri", "res://doc/1"}})},
                                        {"b", {0.5f, 0.25f}, P({{"uri", "res://doc/2"}, {"n", 12.5}})},
                                        {"c", {0, 1}, nullptr}}));
  ASSERT_TRUE(s->Compact());
  const std::string snapshot = ReadFile();
  // U+2028 is a line separator and "<" is a character some JSON writers escape; both must survive
  // a log that holds one change per line.
  ASSERT_TRUE(s->Add(c_, "kb", "d", std::vector<float>{1, 1}, P({{"k", "\u2028<"}})));
  ASSERT_TRUE(s->Delete(c_, "kb", "c"));
  ASSERT_TRUE(s->DeleteByDoc(c_, "kb", "res://doc/1"));
  ASSERT_TRUE(s->Add(c_, "gone", "x", std::vector<float>{1}, nullptr));
  ASSERT_TRUE(s->ClearCollection(c_, "gone"));
  ASSERT_TRUE(s->Add(c_, "kept", "y", std::vector<float>{1}, nullptr));
  // "kept" loses its only entry by Delete and "gone" is removed by ClearCollection. The log has to
  // keep the two apart, as the last two checks show.
  ASSERT_TRUE(s->Delete(c_, "kept", "y"));
  EXPECT_EQ(ReadFile(), snapshot) << "a small change does not rewrite the file";

  // A second opening (as after a crash) sees every change.
  auto again = Open();
  ASSERT_TRUE(again);
  std::vector<std::string> ids;
  for (const auto& h : vantri::testing::Must(again->Search(c_, "kb", std::vector<float>{1, 0}, 10))) ids.push_back(h.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d"}));
  auto d = vantri::testing::Must(again->Search(c_, "kb", std::vector<float>{1, 1}, 1));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ID, "d");
  EXPECT_EQ((*d[0].Payload)["k"], "\u2028<");
  EXPECT_EQ(vantri::testing::Must(again->Count(c_, "gone")), 0);
  // Folding the log in writes what a full save of the same store writes.
  ASSERT_TRUE(again->Compact());
  const std::string folded = ReadFile();
  ASSERT_TRUE(s->Compact());
  EXPECT_EQ(ReadFile(), folded);
  EXPECT_NE(folded.find("\"kept\": {}"), std::string::npos) << "an emptied collection stays until cleared";
  EXPECT_EQ(folded.find("\"gone\""), std::string::npos);
}

// Damage is tolerated only in an unfinished last line. A bad line with another after it cannot
// come from an interrupted append, so opening fails.
TEST_F(DiskStoreTest, TornLastLogLineIsDroppedAndABrokenOneFails) {
  {
    // The inner scope destroys this store before the log is written by hand; a live one would fold
    // its own state in later and disturb the setup.
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Add(c_, "kb", "a", std::vector<float>{1, 0}, nullptr));
    ASSERT_TRUE(s->Compact());
  }
  const std::string log_path = path_ + ".log";
  const std::string good = "{\"op\":\"put\",\"collection\":\"kb\",\"id\":\"b\",\"vector\":[0,1],\"payload\":null}\n";
  std::ofstream(log_path, std::ios::binary) << good << "{\"op\":\"put\",\"collection\":\"kb\",\"id\":\"c\",\"vec";
  {
    auto s = Open();
    ASSERT_TRUE(s);
    // "a" comes from the store file and "b" from the complete log line; the torn "c" is dropped.
    EXPECT_EQ(vantri::testing::Must(s->Count(c_, "kb")), 2);
    // The next change saves the whole store, so no line follows the torn one.
    ASSERT_TRUE(s->Add(c_, "kb", "e", std::vector<float>{1, 1}, nullptr));
    EXPECT_FALSE(fs::exists(log_path));
    EXPECT_EQ(vantri::testing::Must(Open()->Count(c_, "kb")), 3);
  }
  // The bad line ends in a newline and a good line follows, so it does not count as torn.
  const std::string broken = "{\"op\":\"put\",\"collection\":\"kb\"\n" + good;
  std::ofstream(log_path, std::ios::binary) << broken;
  auto failed = NewDiskVectorStore(path_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(ErrorText(failed.error()).starts_with("load disk vector store: ")) << ErrorText(failed.error());
  std::ifstream in(log_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken) << "a damaged log is left untouched";
}

TEST_F(DiskStoreTest, LogIsFoldedInOnceItOutgrowsTheFile) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<float> v(1000, 0.123456f);
  // Each log line takes about 9 KB (1000 numbers of 8 characters plus commas), so 200 of them come
  // to about 1.8 MB, past the 1 MiB bound checked below. Only 20 ids are used, so the store file
  // stays well below that bound and the log must have been folded in on the way.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s->Add(c_, "kb", "v" + std::to_string(i % 20), v, nullptr));
  ASSERT_TRUE(fs::exists(path_));
  const auto log_size = fs::exists(s->LogPath()) ? fs::file_size(s->LogPath()) : 0;
  EXPECT_LE(log_size, std::max<std::uintmax_t>(1 << 20, fs::file_size(path_)));
  EXPECT_EQ(vantri::testing::Must(Open()->Count(c_, "kb")), 20);
}

TEST_F(DiskStoreTest, DefaultPathIsRelativeToWorkingFolder) {
  // SetUp only removes the folder, and it must exist before it can become the working folder.
  fs::create_directories(dir_);
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto s = NewDiskVectorStore("");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Path(), "temp/vector_store.json");
  ASSERT_TRUE((*s)->Add(c_, "kb", "a", std::vector<float>{1}, nullptr));
  EXPECT_TRUE(fs::exists(dir_ / "temp" / "vector_store.json.log"));
  ASSERT_TRUE((*s)->Compact());
  EXPECT_TRUE(fs::exists(dir_ / "temp" / "vector_store.json"));
  // The working folder belongs to the whole process, so it is put back for later tests. s still
  // holds its relative path, which from here on resolves against the old folder.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace vantri::vector
