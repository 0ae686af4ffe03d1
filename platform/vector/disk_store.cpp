#include "platform/vector/disk_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace vantri::vector {

namespace fs = std::filesystem;

namespace {

Error ErrnoError(std::string_view what, int err) {
  return NewError(fmt::format("{}: {}", what, std::strerror(err)));
}

void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

}  // namespace

Status DiskVectorStore::Decode(const Json& doc, std::map<std::string, Collection>& out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(NewError("store is not a JSON object"));
  for (const auto& [name, coll] : doc.items()) {
    auto& dst = out[name];
    if (coll.is_null()) continue;
    if (!coll.is_object()) return Fail(NewError(fmt::format("collection {}: not a JSON object", name)));
    for (const auto& [id, entry] : coll.items()) {
      auto& slot = dst[id];
      auto& vec = slot.Vector;
      auto& payload = slot.Payload;
      if (entry.is_null()) continue;
      if (!entry.is_object()) return Fail(NewError(fmt::format("vector {}/{}: not a JSON object", name, id)));
      if (auto v = entry.find("vector"); v != entry.end() && !v->is_null()) {
        if (!v->is_array()) return Fail(NewError(fmt::format("vector {}/{}: \"vector\" is not an array", name, id)));
        vec.reserve(v->size());
        for (const auto& x : *v) {
          if (!x.is_number()) return Fail(NewError(fmt::format("vector {}/{}: component is not a number", name, id)));
          const float f = static_cast<float>(x.get<double>());
          if (!std::isfinite(f)) return Fail(NewError(fmt::format("vector {}/{}: component out of range", name, id)));
          vec.push_back(f);
        }
      }
      if (auto p = entry.find("payload"); p != entry.end() && !p->is_null()) {
        if (!p->is_object()) return Fail(NewError(fmt::format("vector {}/{}: \"payload\" is not an object", name, id)));
        payload = std::make_shared<const Json>(*p);
      }
    }
  }
  return {};
}

Result<std::shared_ptr<DiskVectorStore>> NewDiskVectorStore(std::string path) {
  if (path.empty()) path = kDefaultDiskPath;
  std::shared_ptr<DiskVectorStore> store(new DiskVectorStore(std::move(path)));
  if (auto st = store->Load(); !st) return Fail(Wrap("load disk vector store: ", st.error()));
  return store;
}

Status DiskVectorStore::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path_, ec) && !ec) return {};
    return Fail(ErrnoError(fmt::format("open {}", path_), err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(NewError(fmt::format("read {}: I/O error", path_)));
  const std::string content = std::move(buf).str();
  if (content.empty()) return {};

  std::map<std::string, Collection> decoded;
  Status st;
  auto doc = json::Parse(content);
  if (!doc) {
    st = Fail(doc.error());
  } else {
    st = Decode(*doc, decoded);
  }
  if (!st) {
    log::Error("向量库落盘文件解析失败，坏文件已原样保留待人工处理",
               {{"path", path_}, {"size_bytes", content.size()}, {"error", ErrorText(st.error())}});
    return st;
  }
  data_ = std::move(decoded);
  return {};
}

std::string DiskVectorStore::Encode() const {
  std::string out;
  if (data_.empty()) return "{}";
  out += "{\n";
  bool first_coll = true;
  for (const auto& [name, coll] : data_) {
    if (!first_coll) out += ",\n";
    first_coll = false;
    Indent(out, 2);
    json::AppendString(out, name);
    if (coll.empty()) {
      out += ": {}";
      continue;
    }
    out += ": {\n";
    bool first_id = true;
    for (const auto& [id, entry] : coll) {
      if (!first_id) out += ",\n";
      first_id = false;
      Indent(out, 4);
      json::AppendString(out, id);
      out += ": {\n";
      Indent(out, 6);
      out += "\"vector\": ";
      if (entry.Vector.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (size_t i = 0; i < entry.Vector.size(); ++i) {
          if (i > 0) out += ",\n";
          Indent(out, 8);
          out += FloatText(entry.Vector[i]);
        }
        out += "\n";
        Indent(out, 6);
        out += "]";
      }
      out += ",\n";
      Indent(out, 6);
      out += "\"payload\": ";
      if (!entry.Payload || entry.Payload->is_null()) {
        out += "null";
      } else {
        // The payload's own lines, shifted to its depth.
        const std::string p = json::Write(*entry.Payload, {.sort_keys = true, .indent = 2});
        for (char ch : p) {
          out.push_back(ch);
          if (ch == '\n') Indent(out, 6);
        }
      }
      out += "\n";
      Indent(out, 4);
      out += "}";
    }
    out += "\n";
    Indent(out, 2);
    out += "}";
  }
  out += "\n}";
  return out;
}

Status DiskVectorStore::Save() const {
  const fs::path file(path_);
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap("create vector store dir: ", NewError(ec.message())));

  const std::string body = Encode();

  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / (file.filename().string() + ".tmp-" + std::to_string(rng() % 10'000'000'000ULL))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Wrap("create vector store temp file: ", ErrnoError(fmt::format("open {}", tmp), errno)));

  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Wrap("write vector store temp file: ", ErrnoError(fmt::format("write {}", tmp), err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap("sync vector store temp file: ", ErrnoError(fmt::format("fsync {}", tmp), err)));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("close vector store temp file: ", ErrnoError(fmt::format("close {}", tmp), err)));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("rename vector store temp file: ", ErrnoError(fmt::format("rename {}", tmp), err)));
  }
  return {};
}

Status DiskVectorStore::Add(const ctx::Context&, const std::string& collection, const std::string& id,
                            std::span<const float> vector, PayloadRef payload) {
  if (collection.empty() || id.empty()) return Fail(NewError("collection and id must not be empty"));
  if (vector.empty()) return Fail(NewError("vector must not be empty"));
  VT_CHECK(CheckFinite(vector, "vector"));
  std::unique_lock lock(mu_);
  data_[collection][id] = Entry{std::vector<float>(vector.begin(), vector.end()), std::move(payload)};
  return Save();
}

Status DiskVectorStore::UpsertBatch(const ctx::Context&, const std::string& collection,
                                    const std::vector<Item>& items) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  if (items.empty()) return {};
  VT_CHECK(ValidateItems(items));
  std::unique_lock lock(mu_);
  auto& coll = data_[collection];
  for (const auto& item : items) coll[item.ID] = Entry{item.Vector, item.Payload};
  return Save();
}

Status DiskVectorStore::Delete(const ctx::Context&, const std::string& collection, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(collection);
  if (it == data_.end() || it->second.erase(id) == 0) return {};
  return Save();
}

Status DiskVectorStore::ClearCollection(const ctx::Context&, const std::string& collection) {
  std::unique_lock lock(mu_);
  if (data_.erase(collection) == 0) return {};
  return Save();
}

Status DiskVectorStore::DeleteByDoc(const ctx::Context&, const std::string& collection,
                                    const std::string& doc_ref) {
  if (collection.empty() || doc_ref.empty()) return Fail(NewError("collection/docRef must not be empty"));
  std::unique_lock lock(mu_);
  auto it = data_.find(collection);
  if (it == data_.end()) return {};
  const size_t removed = std::erase_if(
      it->second, [&](const auto& kv) { return BelongsToDoc(kv.second.Payload.get(), doc_ref); });
  if (removed == 0) return {};
  return Save();
}

Result<std::int64_t> DiskVectorStore::Count(const ctx::Context&, const std::string& collection) {
  std::shared_lock lock(mu_);
  auto it = data_.find(collection);
  return it == data_.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

Status DiskVectorStore::Health(const ctx::Context&) { return {}; }

template <class HitT>
std::vector<HitT> DiskVectorStore::Scan(const std::string& collection, std::span<const float> query, int top_k,
                                        const Filter* filter) const {
  if (top_k <= 0) top_k = 10;
  std::shared_lock lock(mu_);
  std::vector<HitT> hits;
  auto it = data_.find(collection);
  if (it == data_.end() || it->second.empty()) return hits;
  hits.reserve(it->second.size());
  for (const auto& [id, entry] : it->second) {
    if (filter != nullptr && !PayloadMatch(entry.Payload.get(), *filter)) continue;
    const float score = CosineSimilarity(query, entry.Vector);
    if (std::isnan(score)) continue;
    HitT hit;
    hit.ID = id;
    hit.Score = score;
    hit.Payload = entry.Payload;
    hits.push_back(std::move(hit));
  }
  const size_t keep = std::min(hits.size(), static_cast<size_t>(top_k));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const HitT& a, const HitT& b) { return a.Score > b.Score; });
  hits.resize(keep);
  return hits;
}

Result<std::vector<SearchHit>> DiskVectorStore::Search(const ctx::Context&, const std::string& collection,
                                                       std::span<const float> query, int top_k) {
  return Scan<SearchHit>(collection, query, top_k, nullptr);
}

Result<std::vector<Hit>> DiskVectorStore::QueryWithFilter(const ctx::Context&, const std::string& collection,
                                                          std::span<const float> query, int top_k,
                                                          const Filter& filter) {
  return Scan<Hit>(collection, query, top_k, &filter);
}

}  // namespace vantri::vector
