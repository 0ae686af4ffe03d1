// DiskVectorStore: the whole store in memory, rewritten to one JSON file
// after every change (temp file, fsync, rename: a reader sees the old or the
// new content, never a mix). The file is read once, at construction.
#pragma once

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

  const std::string& Path() const { return path_; }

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
  Status Load();
  Status Save() const;  // with mu_ held exclusively
  std::string Encode() const;
  template <class HitT>
  std::vector<HitT> Scan(const std::string& collection, std::span<const float> query, int top_k,
                         const Filter* filter) const;

  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Collection> data_;
};

// Opens the store over path ("temp/vector_store.json" when empty). A missing
// or empty file gives an empty store; an unreadable or damaged file fails
// with "load disk vector store: ..." and is left untouched.
Result<std::shared_ptr<DiskVectorStore>> NewDiskVectorStore(std::string path);

}  // namespace vantri::vector
