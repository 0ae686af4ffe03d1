/*
 * Keeps vector collections in memory and makes them last through two files: a JSON snapshot and a
 * log with one JSON line per change. Loading reads the snapshot and replays the log over it. A
 * change is made in the map under the exclusive lock and then handed to Persist, which appends it
 * to the log or, when the log has grown too large or may be damaged, writes a new snapshot and
 * removes the log. Searches scan a whole collection under the shared lock.
 */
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

// Fills out from the parsed snapshot. A null document is an empty store, and a collection that is
// null still gets its name in out, as an empty collection. On an error out may be partly filled,
// so the caller passes a map it can throw away.
Status DiskVectorStore::Decode(const Json& doc, std::map<std::string, Collection>& out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(NewError("store is not a JSON object"));
  for (const auto& [name, coll] : doc.items()) {
    auto& dst = out[name];
    if (coll.is_null()) continue;
    if (!coll.is_object()) return Fail(NewError(fmt::format("collection {}: not a JSON object", name)));
    for (const auto& [id, entry] : coll.items()) {
      VT_CHECK(DecodeEntry(entry, name, id, dst[id]));
    }
  }
  return {};
}

// Reads the "vector" and "payload" members of entry, which may be a snapshot entry or a whole
// "put" line of the log; other members are ignored. The slot is emptied first, so a later put
// replaces an earlier one entirely. A missing or null member leaves an empty vector or no payload.
Status DiskVectorStore::DecodeEntry(const Json& entry, const std::string& name, const std::string& id,
                                    Entry& slot) {
  auto& vec = slot.Vector;
  auto& payload = slot.Payload;
  vec.clear();
  payload.reset();
  if (entry.is_null()) return {};
  if (!entry.is_object()) return Fail(NewError(fmt::format("vector {}/{}: not a JSON object", name, id)));
  if (auto v = entry.find("vector"); v != entry.end() && !v->is_null()) {
    if (!v->is_array()) return Fail(NewError(fmt::format("vector {}/{}: \"vector\" is not an array", name, id)));
    vec.reserve(v->size());
    for (const auto& x : *v) {
      if (!x.is_number()) return Fail(NewError(fmt::format("vector {}/{}: component is not a number", name, id)));
      const float f = static_cast<float>(x.get<double>());
      // A number can be a valid double and still not fit a float: 1e39 becomes infinity in the
      // cast and is refused here.
      if (!std::isfinite(f)) return Fail(NewError(fmt::format("vector {}/{}: component out of range", name, id)));
      vec.push_back(f);
    }
  }
  if (auto p = entry.find("payload"); p != entry.end() && !p->is_null()) {
    if (!p->is_object()) return Fail(NewError(fmt::format("vector {}/{}: \"payload\" is not an object", name, id)));
    payload = std::make_shared<const Json>(*p);
  }
  return {};
}

// Opens the store at path, or at the default path when it is empty. No store is returned when
// loading fails, so damaged files are reported and not taken for an empty store.
Result<std::shared_ptr<DiskVectorStore>> NewDiskVectorStore(std::string path) {
  if (path.empty()) path = kDefaultDiskPath;
  std::shared_ptr<DiskVectorStore> store(new DiskVectorStore(std::move(path)));
  if (auto st = store->Load(); !st) return Fail(Wrap("load disk vector store: ", st.error()));
  return store;
}

Status DiskVectorStore::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // Saved now, since the exists call below may change errno.
    const int err = errno;
    std::error_code ec;
    // Only a file known to be absent counts as a new store; any other failure to open is an error.
    // The log is still read, because small stores can live in the log alone until the first full
    // save.
    if (!fs::exists(path_, ec) && !ec) return LoadLog();
    return Fail(ErrnoError(fmt::format("open {}", path_), err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(NewError(fmt::format("read {}: I/O error", path_)));
  const std::string content = std::move(buf).str();
  snapshot_bytes_ = content.size();
  if (content.empty()) return LoadLog();

  // Decoded to one side, so that data_ stays as it was when the file turns out to be bad.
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
  return LoadLog();
}

// Replays the log in file order over the snapshot already in data_. A missing log means no
// changes. A complete line that cannot be read or applied fails the whole load.
Status DiskVectorStore::LoadLog() {
  const std::string log_path = LogPath();
  std::ifstream in(log_path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(log_path, ec) && !ec) return {};
    return Fail(ErrnoError(fmt::format("open {}", log_path), err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(NewError(fmt::format("read {}: I/O error", log_path)));
  const std::string content = std::move(buf).str();
  // The replay works on a copy, so an error halfway through leaves data_ without half of the
  // changes.
  auto changes = data_;
  // good is the end of the last complete line. For "aaaaa\nbb" it ends at 6 while the size is 8,
  // and the two bytes left over call for a full save.
  size_t pos = 0, good = 0;
  while (pos < content.size()) {
    const size_t nl = content.find('\n', pos);
    // A last line without its line end is a write the crash cut short.
    if (nl == std::string::npos) break;
    const std::string_view line(content.data() + pos, nl - pos);
    auto doc = json::Parse(line);
    Status st = doc ? Status{} : Status(Fail(doc.error()));
    if (doc) {
      const Json& op = (*doc)["op"];
      const Json& coll = (*doc)["collection"];
      if (!op.is_string() || !coll.is_string()) {
        st = Fail(NewError("change without op or collection"));
      } else if (op == "clear") {
        changes.erase(coll.get<std::string>());
      } else if (const Json& id = (*doc)["id"]; !id.is_string()) {
        st = Fail(NewError("change without id"));
      } else if (op == "put") {
        const auto name = coll.get<std::string>(), key = id.get<std::string>();
        st = DecodeEntry(*doc, name, key, changes[name][key]);
      } else if (op == "del") {
        changes[coll.get<std::string>()].erase(id.get<std::string>());
      } else {
        st = Fail(NewError("unknown op " + op.get<std::string>()));
      }
    }
    if (!st) {
      log::Error("向量库落盘文件解析失败，坏文件已原样保留待人工处理",
                 {{"path", log_path}, {"size_bytes", content.size()}, {"error", ErrorText(st.error())}});
      return Fail(Wrap(fmt::format("{} line at byte {}: ", log_path, pos), st.error()));
    }
    pos = nl + 1;
    good = pos;
  }
  data_ = std::move(changes);
  // This and full_save_due_ are set only after the whole log has been read, so a failed load does
  // not itself make the destructor write over the files. The count includes a cut tail.
  log_bytes_ = content.size();
  // The cut tail goes, so later lines do not follow a broken one.
  if (good < content.size()) full_save_due_ = true;
  return {};
}

// Writes the whole store as indented JSON. Names and ids come out in map order and payload keys
// sorted, so equal contents give equal text. Callers must keep data_ from changing meanwhile.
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
    // An empty collection is written too, so it is still there after a reload.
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
          // A payload line that Write indents by 2 ends up at 8 spaces, and its closing brace at
          // 6, level with "payload".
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

// Replaces the snapshot as a whole: the text goes to a temporary file, is synced, and is then
// renamed over path_. Up to the rename the old snapshot stays untouched, and the failures after
// the file is opened remove the temporary one. It leaves the log alone; SaveAndResetLog deals with
// that.
Status DiskVectorStore::Save() {
  const fs::path file(path_);
  // A bare file name has an empty parent path, for which "." stands in.
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap("create vector store dir: ", NewError(ec.message())));

  const std::string body = Encode();

  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file lies beside the target because rename does not work across file systems.
    tmp = (dir / (file.filename().string() + ".tmp-" + std::to_string(rng() % 10'000'000'000ULL))).string();
    // O_EXCL refuses a name already in use, so another writer's temporary file is never
    // overwritten; only that case is retried, under a new random name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Wrap("create vector store temp file: ", ErrnoError(fmt::format("open {}", tmp), errno)));

  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is treated as an I/O error, since retrying it could loop forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Wrap("write vector store temp file: ", ErrnoError(fmt::format("write {}", tmp), err)));
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the new name pointing to contents that never
  // reached the disk.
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
  // Persist measures the log against this size.
  snapshot_bytes_ = body.size();
  return {};
}

// Folds the log into a new snapshot. The log is removed only after the snapshot is in place; the
// other order could lose changes in a crash.
Status DiskVectorStore::SaveAndResetLog() {
  // Set first and cleared only at the end, so a failure at either step makes the next change try
  // the full save again.
  full_save_due_ = true;
  VT_CHECK(Save());
  // Replaying a log over the file that already holds it gives the same
  // store, so a crash between the rename and the removal loses nothing.
  std::error_code ec;
  fs::remove(LogPath(), ec);
  if (ec) return Fail(Wrap("remove vector store log: ", NewError(ec.message())));
  log_bytes_ = 0;
  full_save_due_ = false;
  return {};
}

// Makes a change already applied to data_ durable; lines holds the same change in log form. The
// caller must hold the exclusive lock. On an error the change stays in memory, and full_save_due_
// makes the next write store all of data_, this change included.
Status DiskVectorStore::Persist(const std::string& lines) {
  constexpr std::uintmax_t kMinLogBytes = 1 << 20;
  // The log may grow to 1 MiB or to the size of the snapshot, whichever is larger, so a full
  // rewrite comes only after a comparable amount of log. With a 5 MiB snapshot the log may reach 5
  // MiB. The new lines are not needed in a full save, as data_ already holds them.
  if (full_save_due_ || log_bytes_ + lines.size() > std::max(kMinLogBytes, snapshot_bytes_)) {
    return SaveAndResetLog();
  }
  const fs::path file(path_);
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    full_save_due_ = true;
    return Fail(Wrap("create vector store dir: ", NewError(ec.message())));
  }
  const std::string log_path = LogPath();
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    full_save_due_ = true;
    return Fail(Wrap("open vector store log: ", ErrnoError(fmt::format("open {}", log_path), errno)));
  }
  size_t done = 0;
  int err = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The change counts as stored only once it is synced, so a success returned to the caller
  // outlasts a crash.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  // Counts what was really written, even after a failure, so the size matches the file.
  log_bytes_ += done;
  if (err != 0) {
    // What reached the log may end mid-line: the next write saves everything.
    full_save_due_ = true;
    return Fail(Wrap("write vector store log: ", ErrnoError(fmt::format("write {}", log_path), err)));
  }
  return {};
}

// Forces the full save at once, whatever the size of the log.
Status DiskVectorStore::Compact() {
  std::unique_lock lock(mu_);
  return SaveAndResetLog();
}

// Folds a log that is still there into the snapshot, so the next start has nothing to replay.
// Errors can only be logged here; the files written so far stay in place for the next load.
DiskVectorStore::~DiskVectorStore() {
  if (log_bytes_ == 0 && !full_save_due_) return;
  if (auto st = SaveAndResetLog(); !st) {
    log::Error("向量库落盘失败", {{"path", path_}, {"error", ErrorText(st.error())}});
  }
}

// Appends one "put" line. LoadLog splits the log at line ends, so the only raw line end in a
// change must be its last character; the payload is therefore written without indentation.
void DiskVectorStore::AppendPut(std::string& out, const std::string& collection, const std::string& id,
                                const Entry& e) {
  out += "{\"op\":\"put\",\"collection\":";
  json::AppendString(out, collection);
  out += ",\"id\":";
  json::AppendString(out, id);
  out += ",\"vector\":[";
  for (size_t i = 0; i < e.Vector.size(); ++i) {
    if (i > 0) out += ',';
    out += FloatText(e.Vector[i]);
  }
  out += "],\"payload\":";
  out += e.Payload ? json::Write(*e.Payload, {.sort_keys = true}) : std::string("null");
  out += "}\n";
}

void DiskVectorStore::AppendDel(std::string& out, const std::string& collection, const std::string& id) {
  out += "{\"op\":\"del\",\"collection\":";
  json::AppendString(out, collection);
  out += ",\"id\":";
  json::AppendString(out, id);
  out += "}\n";
}

// Adds the entry or replaces the one with this id. The arguments are checked before the lock and
// before data_ changes, so a refused call leaves no trace. Components must be finite because
// DecodeEntry would refuse the value on the next load.
Status DiskVectorStore::Add(const ctx::Context&, const std::string& collection, const std::string& id,
                            std::span<const float> vector, PayloadRef payload) {
  if (collection.empty() || id.empty()) return Fail(NewError("collection and id must not be empty"));
  if (vector.empty()) return Fail(NewError("vector must not be empty"));
  VT_CHECK(CheckFinite(vector, "vector"));
  std::unique_lock lock(mu_);
  auto& slot = data_[collection][id];
  slot = Entry{std::vector<float>(vector.begin(), vector.end()), std::move(payload)};
  std::string line;
  AppendPut(line, collection, id, slot);
  return Persist(line);
}

// Stores all items with one Persist call, and so one sync for the batch. The items are validated
// before the first is applied. When an id occurs twice the later item wins, in memory and on
// replay alike, as the lines keep the order of the items.
Status DiskVectorStore::UpsertBatch(const ctx::Context&, const std::string& collection,
                                    const std::vector<Item>& items) {
  if (collection.empty()) return Fail(NewError("collection must not be empty"));
  if (items.empty()) return {};
  VT_CHECK(ValidateItems(items));
  std::unique_lock lock(mu_);
  auto& coll = data_[collection];
  std::string lines;
  for (const auto& item : items) {
    auto& slot = coll[item.ID];
    slot = Entry{item.Vector, item.Payload};
    AppendPut(lines, collection, item.ID, slot);
  }
  return Persist(lines);
}

Status DiskVectorStore::Delete(const ctx::Context&, const std::string& collection, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(collection);
  // Deleting what is not there succeeds without touching the disk. Removing the last entry leaves
  // the collection itself in place, empty.
  if (it == data_.end() || it->second.erase(id) == 0) return {};
  std::string line;
  AppendDel(line, collection, id);
  return Persist(line);
}

Status DiskVectorStore::ClearCollection(const ctx::Context&, const std::string& collection) {
  std::unique_lock lock(mu_);
  // Removes the collection's name as well, unlike Delete.
  if (data_.erase(collection) == 0) return {};
  std::string line = "{\"op\":\"clear\",\"collection\":";
  json::AppendString(line, collection);
  line += "}\n";
  return Persist(line);
}

Status DiskVectorStore::DeleteByDoc(const ctx::Context&, const std::string& collection,
                                    const std::string& doc_ref) {
  if (collection.empty() || doc_ref.empty()) return Fail(NewError("collection/docRef must not be empty"));
  std::unique_lock lock(mu_);
  auto it = data_.find(collection);
  if (it == data_.end()) return {};
  std::string lines;
  // The log line is built inside the predicate, while the entry and its id still exist. All
  // removals then go to the log in one write.
  const size_t removed = std::erase_if(it->second, [&](const auto& kv) {
    if (!BelongsToDoc(kv.second.Payload.get(), doc_ref)) return false;
    AppendDel(lines, collection, kv.first);
    return true;
  });
  if (removed == 0) return {};
  return Persist(lines);
}

// A collection that does not exist counts as 0, not as an error.
Result<std::int64_t> DiskVectorStore::Count(const ctx::Context&, const std::string& collection) {
  std::shared_lock lock(mu_);
  auto it = data_.find(collection);
  return it == data_.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

Status DiskVectorStore::Health(const ctx::Context&) { return {}; }

// The search behind Search and QueryWithFilter, which differ only in hit type and filter. It
// scores every entry that passes the filter, with no index, so the cost grows with the collection.
// An unknown collection gives no hits.
template <class HitT>
std::vector<HitT> DiskVectorStore::Scan(const std::string& collection, std::span<const float> query, int top_k,
                                        const Filter* filter) const {
  // Zero or a negative number asks for the default of 10; the cast to size_t below also relies on
  // top_k being positive.
  if (top_k <= 0) top_k = 10;
  std::shared_lock lock(mu_);
  std::vector<HitT> hits;
  auto it = data_.find(collection);
  if (it == data_.end() || it->second.empty()) return hits;
  hits.reserve(it->second.size());
  for (const auto& [id, entry] : it->second) {
    if (filter != nullptr && !PayloadMatch(entry.Payload.get(), *filter)) continue;
    const float score = CosineSimilarity(query, entry.Vector);
    // NaN compares false with everything, which would break the ordering partial_sort needs.
    if (std::isnan(score)) continue;
    HitT hit;
    hit.ID = id;
    hit.Score = score;
    hit.Payload = entry.Payload;
    hits.push_back(std::move(hit));
  }
  const size_t keep = std::min(hits.size(), static_cast<size_t>(top_k));
  // Only the best keep hits are put in order, which is cheaper than sorting all of them. Hits with
  // equal scores come in no fixed order.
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
