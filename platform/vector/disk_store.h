// DiskVectorStore: the whole store in memory, persisted as one JSON file
// (temp file, fsync, rename: a reader sees the old or the new content, never
// a mix) plus a log of the changes since, "<file>.log", one JSON line per
// change, so a write costs what it changes. The log is folded into the file
// once it outgrows it, and when the store is destroyed. Both are read once,
// at construction; a torn last log line (a crash mid-write) is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/vector/vector.h"

namespace vantri::vector {

inline constexpr const char* kDefaultDiskPath = "temp/vector_store.json";

class DiskVectorStore final : public VectorStore {
 public:
  Status Add(const ctx::Context& c, const std::string& collection, const std::string& id,
             std::span<const float> vector, PayloadRef payload) override;
  Status ClearCollection(const ctx::Context& c, const std::string& collection) override;
  Result<std::int64_t> Count(const ctx::Context& c, const std::string& collection) override;
  Status Delete(const ctx::Context& c, const std::string& collection, const std::string& id) override;
  Status DeleteByDoc(const ctx::Context& c, const std::string& collection, const std::string& doc_ref) override;
  Status Health(const ctx::Context& c) override;
  Result<std::vector<Hit>> QueryWithFilter(const ctx::Context& c, const std::string& collection,
                                           std::span<const float> query, int top_k, const Filter& filter) override;
  Result<std::vector<SearchHit>> Search(const ctx::Context& c, const std::string& collection,
                                        std::span<const float> query, int top_k) override;
  Status UpsertBatch(const ctx::Context& c, const std::string& collection, const std::vector<Item>& items) override;

  ~DiskVectorStore() override;

  const std::string& Path() const { return path_; }
  std::string LogPath() const { return path_ + ".log"; }
  // Folds the change log into the store file now.
  Status Compact();

 private:
  friend Result<std::shared_ptr<DiskVectorStore>> NewDiskVectorStore(std::string path);
  struct Entry {
    std::vector<float> Vector;
    PayloadRef Payload;
  };
  using Collection = std::map<std::string, Entry>;

  explicit DiskVectorStore(std::string path) : path_(std::move(path)) {}
  // The store file's content; null at any level counts as empty.
  static Status Decode(const Json& doc, std::map<std::string, Collection>& out);
  static Status DecodeEntry(const Json& entry, const std::string& name, const std::string& id, Entry& slot);
  Status Load();
  Status LoadLog();
  Status Save();  // with mu_ held exclusively
  // Appends change lines to the log, or saves the whole file when the log
  // has outgrown it or an earlier write failed; with mu_ held exclusively.
  Status Persist(const std::string& lines);
  Status SaveAndResetLog();
  std::string Encode() const;
  static void AppendPut(std::string& out, const std::string& collection, const std::string& id, const Entry& e);
  static void AppendDel(std::string& out, const std::string& collection, const std::string& id);
  template <class HitT>
  std::vector<HitT> Scan(const std::string& collection, std::span<const float> query, int top_k,
                         const Filter* filter) const;

  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Collection> data_;
  std::uintmax_t snapshot_bytes_ = 0;  // the store file's size after the last save
  std::uintmax_t log_bytes_ = 0;
  bool full_save_due_ = false;  // a change may be missing from the log
};

// Opens the store over path ("temp/vector_store.json" when empty). A missing
// or empty file gives an empty store; an unreadable or damaged file fails
// with "load disk vector store: ..." and is left untouched.
Result<std::shared_ptr<DiskVectorStore>> NewDiskVectorStore(std::string path);

}  // namespace vantri::vector
