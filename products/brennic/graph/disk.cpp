#include "products/brennic/graph/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/util/uuid.h"
#include "products/brennic/graph/compact.h"

namespace vantri::brennic::graph {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return NewError(std::string(op) + " " + path + ": " + std::strerror(err));
}

ierr::QErr Persist(std::string detail, Error cause) { return ierr::New(ErrPersistence, std::move(detail), std::move(cause)); }

std::string CanonicalKey(const GraphEdge& e) {
  return e.SourceID + "|" + e.Type + "|" + e.TargetID + "|" + e.Direction;
}

Status CreateFolder(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(NewError("mkdir " + dir.string() + ": " + ec.message()));
  return {};
}

// Writes all of data at fd's position.
Status WriteAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Writes data to path, for its owner only (0600, also when the file was
// there before), synced to disk before it is closed.
Status WriteSynced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Status st = ::fchmod(fd, 0600) == 0 ? WriteAll(fd, path, data) : Fail(ErrnoError("chmod", path, errno));
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

// Renames from over to, up to three attempts 20 ms apart.
Status RenameRetried(const std::string& from, const std::string& to) {
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = NewError("rename " + from + " " + to + ": " + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(last);
}

// Reads the whole file; a missing file fails with a null error.
Status ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Error());
    return Fail(ErrnoError("open", path, errno));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// A node or edge of the parsed snapshot read by `read`, its property map
// moved out of the document rather than copied (the document is dropped
// after the load).
template <class Read>
auto ReadMovingProperties(Json& j, Read read) -> decltype(read(j)) {
  Json props;
  auto p = j.is_object() ? j.find("properties") : j.end();
  if (p != j.end() && p->is_object()) {
    props = std::move(*p);
    *p = nullptr;
  }
  auto item = read(j);
  if (item && !props.is_null()) item->Properties = std::move(props);
  return item;
}

// Makes a rename in dir durable; best effort.
void SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}


class DiskGraphStore final : public GraphStore {
 public:
  DiskGraphStore(std::string path, Logger log) : path_(std::move(path)), logger_(std::move(log)) {}
  ~DiskGraphStore() override { CloseJournal(); }

  Status Load();
  const Logger& logger() const { return logger_; }
  const std::string& path() const { return path_; }

  Status Close() override;
  GraphCount Count(const ctx::Context& c) override;
  Status DeleteEdge(const ctx::Context& c, const std::string& id) override;
  Status DeleteNode(const ctx::Context& c, const std::string& id) override;
  Status Flush(const ctx::Context& c) override;
  Result<GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) override;
  Result<std::vector<GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id, int depth) override;
  Status VisitNeighbors(const ctx::Context& c, const std::string& id, int depth, PropertyText shown,
                        const NeighbourVisit& visit, const NeighbourFilter& through) override;
  Result<std::vector<GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c, const std::string& id) override;
  Result<GraphNode> GetNode(const ctx::Context& c, const std::string& id) override;
  Status Health(const ctx::Context& c) override;
  Result<std::vector<GraphEdge>> ListEdges(const ctx::Context& c) override;
  Result<std::vector<GraphNode>> ListNodes(const ctx::Context& c) override;
  Status MergeNode(const ctx::Context& c, const std::string& primary_id,
                   const std::vector<std::string>& secondary_ids) override;
  Result<GraphStats> Stats(const ctx::Context& c) override { return StatsOfListings(*this, c); }
  Result<Subgraph> SubgraphFilter(const ctx::Context& c, const SubgraphFilterOptions& options) override {
    return SubgraphOfListings(*this, c, options);
  }
  Status UpsertEdge(const ctx::Context& c, GraphEdge edge) override;
  Status UpsertNode(const ctx::Context& c, GraphNode node) override;
  Status SetNodeProperty(const ctx::Context& c, const std::string& id, const std::string& key, Json value) override;
  std::uint64_t Revision() const override { return revision_.load(); }
  std::shared_ptr<const CompactGraph> Compact(const ctx::Context& c) override;

 private:
  // The edges of one id (a node's, or an edge end's that names no node):
  // each edge filed under its id (a view of edges_'s key) with the vertex
  // of its other end, which lives as long as the edge does. A bidirectional
  // edge is filed as leaving and entering both of its ends; ordered maps
  // keep listings stable.
  struct Vertex;
  struct Link {
    const GraphEdge* edge;
    const Vertex* far;
  };
  using EdgeSet = std::map<std::string_view, Link>;
  // A node's AppendJson text, made at one revision.
  struct Text {
    std::uint64_t revision;
    PropertyText shown;
    std::string json;
  };
  struct Vertex {
    const GraphNode* node = nullptr;  // the node of this id, if any
    EdgeSet out, in;
    // Set by readers (under the shared lock); a text it no longer holds is
    // freed by the next writer, when no reader can hold it.
    mutable std::atomic<const Text*> text{nullptr};
    ~Vertex() { delete text.load(); }
  };

  // With the exclusive lock held.
  void MarkChanged() {
    dirty_ = true;
    revision_.fetch_add(1);
    compact_.Drop();
    std::lock_guard retired(retired_mu_);
    retired_.clear();
  }
  // Visits the vertex's node with its text at this revision: the kept one,
  // or one made now (and kept; the one it replaces goes to `replaced`).
  // With the shared lock held.
  void VisitText(const Vertex& v, std::uint64_t revision, PropertyText shown, const NeighbourVisit& visit,
                 std::vector<const Text*>& replaced) const;
  // Writes the whole graph to a new snapshot and starts a new journal.
  Status PersistLocked();
  // Puts the change recorded in journal_ops_ on disk: one journal line, or
  // a new snapshot when the journal is due for one.
  Status CommitLocked();
  // snapshot_stamp: the "updated_at" of the snapshot read; empty when there
  // is none (no file, or one without a stamp).
  Status LoadJournal(const std::string& snapshot_stamp);
  // A journal that does not continue the snapshot goes aside under a name
  // of its own, unapplied, with an error in the log.
  Status KeepJournalAside(const std::string& journal, const std::string& base, const std::string& snapshot_stamp);
  Status ReplayLine(const Json& line);
  void BeginChange() {
    recording_ = true;
    journal_ops_ = Json::array();
  }
  void CloseJournal() {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }
  // Files the stored edge (key: its entry's key in edges_).
  void IndexEdge(std::string_view key, const GraphEdge& e);
  void UnindexEdge(const GraphEdge& e);
  // The vertex of id, made (with its node) when it has none.
  Vertex& VertexLocked(const std::string& id);
  // nodes_ changed only through these, so that vertices know their nodes.
  GraphNode& PutNodeLocked(std::string id, GraphNode node);
  void EraseNodeLocked(const std::string& id);
  bool RemoveEdgeLocked(const std::string& id);
  void AddEdgeLocked(GraphEdge e);
  std::vector<std::string> IncidentEdgeIDsLocked(const std::string& node_id) const;
  // The breadth-first walk of GetNeighbors over the stored records, each
  // node's neighbours first seen first (out-edges, then in-edges); the
  // start node is known.
  // visit(vertex) for each vertex with a node; with `through`, only the
  // nodes it accepts are listed and walked from (see VisitNeighbors).
  template <class Visit>
  void NeighborsLocked(const std::string& id, int depth, Visit&& visit,
                       const NeighbourFilter& through = nullptr) const;

  mutable std::shared_mutex mu_;
  std::string path_;
  Logger logger_;
  std::unordered_map<std::string, GraphNode> nodes_;
  std::unordered_map<std::string, GraphEdge> edges_;
  // A vertex for every id with an edge.
  std::unordered_map<std::string, Vertex> adj_;
  std::unordered_map<std::string, std::string> edge_by_key_;
  bool dirty_ = false;
  bool closed_ = false;
  // The journal: its write handle (opened by the first append), the
  // "updated_at" of the snapshot it continues (empty: none on disk that
  // continues the snapshot, so the next change writes a snapshot), its
  // valid length and the length of its header line, and the size of that
  // snapshot.
  int log_fd_ = -1;
  std::string log_base_;
  std::uint64_t log_bytes_ = 0;
  std::uint64_t log_header_bytes_ = 0;
  std::uint64_t snapshot_bytes_ = 0;
  // What the change under way wrote and removed, for its journal line; no
  // recording while loading.
  bool recording_ = false;
  Json journal_ops_ = Json::array();
  std::atomic<std::uint64_t> revision_{NewRevisionBase()};
  CompactCache compact_;
  // Texts readers replaced, freed at the next write.
  mutable std::mutex retired_mu_;
  mutable std::vector<std::unique_ptr<const Text>> retired_;
};

DiskGraphStore::Vertex& DiskGraphStore::VertexLocked(const std::string& id) {
  auto [it, made] = adj_.try_emplace(id);
  if (made) {
    if (auto n = nodes_.find(id); n != nodes_.end()) it->second.node = &n->second;
  }
  return it->second;
}

GraphNode& DiskGraphStore::PutNodeLocked(std::string id, GraphNode node) {
  auto it = nodes_.insert_or_assign(std::move(id), std::move(node)).first;
  if (auto v = adj_.find(it->first); v != adj_.end()) v->second.node = &it->second;
  return it->second;
}

void DiskGraphStore::EraseNodeLocked(const std::string& id) {
  if (auto v = adj_.find(id); v != adj_.end()) {
    v->second.node = nullptr;
    delete v->second.text.exchange(nullptr);
  }
  nodes_.erase(id);
}

void DiskGraphStore::IndexEdge(std::string_view key, const GraphEdge& e) {
  edge_by_key_[CanonicalKey(e)] = e.ID;
  // References to map elements outlive rehashing.
  Vertex& source = VertexLocked(e.SourceID);
  Vertex& target = VertexLocked(e.TargetID);
  source.out.insert_or_assign(key, Link{&e, &target});
  target.in.insert_or_assign(key, Link{&e, &source});
  if (e.Direction == kBidirectional) {
    target.out.insert_or_assign(key, Link{&e, &source});
    source.in.insert_or_assign(key, Link{&e, &target});
  }
}

void DiskGraphStore::UnindexEdge(const GraphEdge& e) {
  auto key = edge_by_key_.find(CanonicalKey(e));
  if (key != edge_by_key_.end() && key->second == e.ID) edge_by_key_.erase(key);
  auto drop = [&](const std::string& id) {
    auto it = adj_.find(id);
    if (it == adj_.end()) return;
    it->second.out.erase(e.ID);
    it->second.in.erase(e.ID);
    if (it->second.out.empty() && it->second.in.empty()) adj_.erase(it);
  };
  drop(e.SourceID);
  drop(e.TargetID);
}

bool DiskGraphStore::RemoveEdgeLocked(const std::string& id) {
  auto it = edges_.find(id);
  if (it == edges_.end()) return false;
  if (recording_) journal_ops_.push_back(Json{{"del_edge", id}});
  UnindexEdge(it->second);
  edges_.erase(it);
  return true;
}

void DiskGraphStore::AddEdgeLocked(GraphEdge e) {
  auto key = edge_by_key_.find(CanonicalKey(e));
  if (key != edge_by_key_.end() && key->second != e.ID) RemoveEdgeLocked(std::string(key->second));
  RemoveEdgeLocked(e.ID);
  if (recording_) journal_ops_.push_back(Json{{"put_edge", ToJson(e)}});
  std::string id = e.ID;
  auto it = edges_.insert_or_assign(std::move(id), std::move(e)).first;
  IndexEdge(it->first, it->second);
}

std::vector<std::string> DiskGraphStore::IncidentEdgeIDsLocked(const std::string& node_id) const {
  std::vector<std::string> ids;
  auto it = adj_.find(node_id);
  if (it == adj_.end()) return ids;
  std::unordered_set<std::string_view> seen;
  for (const auto* set : {&it->second.out, &it->second.in}) {
    for (const auto& [id, _] : *set) {
      if (seen.insert(id).second) ids.emplace_back(id);
    }
  }
  return ids;
}

Status DiskGraphStore::Load() {
  fs::path file(path_);
  if (auto st = CreateFolder(file.parent_path()); !st) return Fail(Persist("创建图存储目录失败", st.error()));
  std::string data;
  if (auto st = ReadWhole(path_, data); !st) {
    if (st.error() == nullptr) return LoadJournal("");  // no file yet: a journal alone continues nothing
    return Fail(Persist("读取图存储文件失败", st.error()));
  }
  snapshot_bytes_ = data.size();
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(Persist("图存储文件解析失败", parsed.error()));
  Json& snap = *parsed;
  if (snap.is_null()) return LoadJournal("");
  auto bad = [](std::string what) { return Fail(Persist("图存储文件解析失败", NewError(std::move(what)))); };
  if (!snap.is_object()) return bad("json: snapshot is not an object");
  if (auto it = snap.find("nodes"); it != snap.end() && !it->is_null()) {
    if (!it->is_object()) return bad("json: \"nodes\" is not an object");
    for (auto n = it->begin(); n != it->end(); ++n) {
      if (n->is_null()) continue;
      auto node = ReadMovingProperties(*n, [](const Json& j) { return NodeFromJson(j); });
      if (!node) return Fail(Persist("图存储文件解析失败", node.error()));
      node->ID = n.key();  // filed under its key
      PutNodeLocked(n.key(), std::move(*node));
    }
  }
  if (auto it = snap.find("edges"); it != snap.end() && !it->is_null()) {
    if (!it->is_object()) return bad("json: \"edges\" is not an object");
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (e->is_null()) continue;
      auto edge = ReadMovingProperties(*e, [](const Json& j) { return EdgeFromJson(j); });
      if (!edge) return Fail(Persist("图存储文件解析失败", edge.error()));
      edge->ID = e.key();
      // A hand-edited file may hold two edges with one canonical key: the
      // later one wins, so that a key names one edge.
      AddEdgeLocked(std::move(*edge));
    }
  }
  auto stamp = snap.find("updated_at");
  return LoadJournal(stamp != snap.end() && stamp->is_string() ? stamp->get<std::string>() : "");
}

// The journal's lines after its header, applied in order, when the header
// names the snapshot just read. A last line without its newline was cut by
// a crash and is left out; a whole line that cannot be read fails the load.
// A journal of another snapshot (one written without this journal, by an
// older release or by hand) holds changes that may be missing from it: it
// is kept aside, never dropped.
Status DiskGraphStore::LoadJournal(const std::string& snapshot_stamp) {
  const std::string journal = JournalPath(path_);
  std::string data;
  if (auto st = ReadWhole(journal, data); !st) {
    if (st.error() == nullptr) return {};
    return Fail(Persist("读取图存储文件失败", st.error()));
  }
  size_t end = data.find('\n');
  std::optional<Json> header;
  if (end != std::string::npos) {
    if (auto h = json::Parse(std::string_view(data).substr(0, end)); h && h->is_object()) header = std::move(*h);
  }
  const std::string base = header ? header->value("base", "") : "";
  if (snapshot_stamp.empty() || base != snapshot_stamp) {
    // A header alone holds no change.
    if (data.empty() || (header && data.size() == end + 1)) return {};
    return KeepJournalAside(journal, base, snapshot_stamp);
  }
  const size_t header_bytes = end + 1;
  size_t valid = header_bytes;
  while ((end = data.find('\n', valid)) != std::string::npos) {
    auto line = json::Parse(std::string_view(data).substr(valid, end - valid));
    Status st = line ? ReplayLine(*line) : Fail(line.error());
    if (!st) {
      return Fail(Persist("图存储文件解析失败", NewError("journal " + journal + " at byte " + std::to_string(valid) +
                                                      ": " + ErrorText(st.error()))));
    }
    valid = end + 1;
  }
  log_base_ = snapshot_stamp;
  log_bytes_ = valid;
  log_header_bytes_ = header_bytes;
  return {};
}

Status DiskGraphStore::KeepJournalAside(const std::string& journal, const std::string& base,
                                        const std::string& snapshot_stamp) {
  std::string stamp = text::FormatRFC3339(text::Now());
  std::erase_if(stamp, [](char ch) { return ch == ':' || ch == '-'; });
  std::string aside = journal + ".unapplied-" + stamp;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec); ++n) aside = journal + ".unapplied-" + stamp + "-" + std::to_string(n);
  if (auto st = RenameRetried(journal, aside); !st)
    return Fail(Persist("读取图存储文件失败", Wrap("keeping aside a journal of another snapshot: ", st.error())));
  SyncFolder(fs::path(journal).parent_path());
  logger_.Error("图存储日志未接续当前快照，已另存且未应用，请核对后手工合并",
                {{"journal", aside}, {"journal_base", base}, {"snapshot", path_}, {"snapshot_updated_at", snapshot_stamp}});
  return {};
}

// One journal line: every record read before any is applied.
Status DiskGraphStore::ReplayLine(const Json& line) {
  auto bad = [] { return Fail(NewError("malformed change")); };
  if (!line.is_object() || !line.contains("ops") || !line["ops"].is_array()) return bad();
  struct Op {
    std::string kind{};
    std::optional<GraphNode> node{};
    std::optional<GraphEdge> edge{};
    std::string id{};
  };
  std::vector<Op> ops;
  for (const auto& op : line["ops"]) {
    if (!op.is_object() || op.size() != 1) return bad();
    Op o{.kind = op.begin().key()};
    const Json& v = op.begin().value();
    if (o.kind == "put_node") {
      VT_TRY(o.node, NodeFromJson(v));
    } else if (o.kind == "put_edge") {
      VT_TRY(o.edge, EdgeFromJson(v));
    } else if ((o.kind == "del_node" || o.kind == "del_edge") && v.is_string()) {
      o.id = v.get<std::string>();
    } else {
      return bad();
    }
    ops.push_back(std::move(o));
  }
  for (auto& o : ops) {
    if (o.node) {
      std::string id = o.node->ID;
      PutNodeLocked(std::move(id), std::move(*o.node));
    } else if (o.edge) {
      AddEdgeLocked(std::move(*o.edge));
    } else if (o.kind == "del_node") {
      EraseNodeLocked(o.id);
    } else {
      RemoveEdgeLocked(o.id);
    }
  }
  return {};
}

Status DiskGraphStore::PersistLocked() {
  std::string updated_at = text::FormatRFC3339(text::Now());
  std::vector<const std::string*> node_ids, edge_ids;
  for (const auto& [id, _] : nodes_) node_ids.push_back(&id);
  for (const auto& [id, _] : edges_) edge_ids.push_back(&id);
  auto by_bytes = [](const std::string* a, const std::string* b) { return *a < *b; };
  std::sort(node_ids.begin(), node_ids.end(), by_bytes);
  std::sort(edge_ids.begin(), edge_ids.end(), by_bytes);

  // Members appended in id order without the ordered map's lookup of each
  // key (the ids are distinct), which would make the write quadratic.
  Json snap = Json::object();
  snap["nodes"] = Json::object();
  snap["edges"] = Json::object();
  auto& nodes = snap["nodes"].get_ref<Json::object_t&>();
  auto& edges = snap["edges"].get_ref<Json::object_t&>();
  nodes.reserve(node_ids.size());
  edges.reserve(edge_ids.size());
  for (const auto* id : node_ids) {
    const GraphNode& n = nodes_.at(*id);
    if (auto st = CheckProperties(n.Properties); !st) return Fail(Persist("图数据序列化失败", st.error()));
    nodes.Container::emplace_back(*id, ToJson(n));
  }
  for (const auto* id : edge_ids) {
    const GraphEdge& e = edges_.at(*id);
    if (auto st = CheckProperties(e.Properties); !st) return Fail(Persist("图数据序列化失败", st.error()));
    edges.Container::emplace_back(*id, ToJson(e));
  }
  snap["updated_at"] = updated_at;
  std::string data = json::Write(snap, {.indent = 2});

  fs::path file(path_);
  if (auto st = CreateFolder(file.parent_path()); !st) return Fail(Persist("创建图存储目录失败", st.error()));
  std::string tmp = path_ + ".tmp";
  if (auto st = WriteSynced(tmp, data); !st) return Fail(Persist("图数据写盘失败", st.error()));
  if (auto st = RenameRetried(tmp, path_); !st) return Fail(Persist("图数据落盘失败", st.error()));
  SyncFolder(file.parent_path());
  dirty_ = false;
  snapshot_bytes_ = data.size();
  // The snapshot holds everything. A journal that cannot be started leaves
  // the one on disk naming an older snapshot (ignored when loading), and
  // the next change writes a snapshot again.
  CloseJournal();
  log_base_.clear();
  log_bytes_ = 0;
  const std::string journal = JournalPath(path_);
  const std::string header = json::Write(Json{{"base", updated_at}}) + "\n";
  if (WriteSynced(journal + ".tmp", header) && RenameRetried(journal + ".tmp", journal)) {
    SyncFolder(file.parent_path());
    log_base_ = updated_at;
    log_bytes_ = log_header_bytes_ = header.size();
  } else if (::unlink(journal.c_str()) == 0) {
    // The old journal's changes are in the snapshot now.
    SyncFolder(file.parent_path());
  }
  return {};
}

Status DiskGraphStore::CommitLocked() {
  Json ops = std::exchange(journal_ops_, Json::array());
  recording_ = false;
  // A snapshot is due: no journal continues the one on disk (none yet, or
  // an earlier write failed and its line may be cut), or the journal has
  // outgrown the snapshot.
  if (log_base_.empty() || log_bytes_ > std::max<std::uint64_t>(snapshot_bytes_, 1 << 20)) return PersistLocked();
  for (const auto& op : ops) {
    const Json& v = op.begin().value();
    if (!v.is_object() || !v.contains("properties")) continue;
    if (auto st = CheckProperties(v["properties"]); !st) {
      log_base_.clear();  // the change stays in memory only, until a snapshot holds it
      return Fail(Persist("图数据序列化失败", st.error()));
    }
  }
  const std::string line = json::Write(Json{{"ops", std::move(ops)}}) + "\n";
  const std::string journal = JournalPath(path_);
  if (log_fd_ < 0) {
    log_fd_ = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
    // The valid length: a line cut by a crash is dropped before appending.
    if (log_fd_ < 0 || ::ftruncate(log_fd_, static_cast<off_t>(log_bytes_)) != 0 ||
        ::lseek(log_fd_, static_cast<off_t>(log_bytes_), SEEK_SET) < 0) {
      CloseJournal();
      log_base_.clear();
      return PersistLocked();
    }
  }
  Status st = WriteAll(log_fd_, journal, line);
  if (st && ::fdatasync(log_fd_) != 0) st = Fail(ErrnoError("sync", journal, errno));
  if (!st) {
    // The line may be on disk in part: a new snapshot and journal instead.
    CloseJournal();
    log_base_.clear();
    return PersistLocked();
  }
  log_bytes_ += line.size();
  dirty_ = false;
  return {};
}

Status DiskGraphStore::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // The journal is folded in: the snapshot alone then holds the graph, as
  // a reader of the snapshot alone expects.
  Status st = dirty_ || log_bytes_ > log_header_bytes_ ? PersistLocked() : Status{};
  CloseJournal();
  return st;
}

GraphCount DiskGraphStore::Count(const ctx::Context&) {
  std::shared_lock lock(mu_);
  return {static_cast<std::int64_t>(nodes_.size()), static_cast<std::int64_t>(edges_.size())};
}

Status DiskGraphStore::DeleteEdge(const ctx::Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  if (!edges_.contains(id)) return Fail(ErrEdgeNotFound);
  BeginChange();
  RemoveEdgeLocked(id);
  MarkChanged();
  return CommitLocked();
}

Status DiskGraphStore::DeleteNode(const ctx::Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  if (!nodes_.contains(id)) return Fail(ErrNodeNotFound);
  BeginChange();
  for (const auto& eid : IncidentEdgeIDsLocked(id)) RemoveEdgeLocked(eid);
  EraseNodeLocked(id);
  journal_ops_.push_back(Json{{"del_node", id}});
  MarkChanged();
  return CommitLocked();
}

Status DiskGraphStore::Flush(const ctx::Context&) {
  std::unique_lock lock(mu_);
  return PersistLocked();
}

Result<GraphEdge> DiskGraphStore::GetEdge(const ctx::Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = edges_.find(id);
  if (it == edges_.end()) return Fail(ErrEdgeNotFound);
  return it->second;
}

Result<GraphNode> DiskGraphStore::GetNode(const ctx::Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return Fail(ErrNodeNotFound);
  return it->second;
}

template <class Visit>
void DiskGraphStore::NeighborsLocked(const std::string& id, int depth, Visit&& visit,
                                     const NeighbourFilter& through) const {
  if (depth <= 0) depth = 1;
  auto start = adj_.find(id);
  if (start == adj_.end()) return;
  // The walk's own sets and lists come from a buffer on the stack first.
  std::array<std::byte, 32 * 1024> buffer;
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
  std::pmr::unordered_set<const Vertex*> visited(&arena);
  visited.reserve(256);
  visited.insert(&start->second);
  std::pmr::vector<const Vertex*> level(&arena);
  level.push_back(&start->second);
  for (int d = 0; d < depth && !level.empty(); ++d) {
    std::pmr::vector<const Vertex*> next(&arena);
    for (const Vertex* cur : level) {
      // A neighbour met again is among the visited.
      for (const auto* set : {&cur->out, &cur->in}) {
        for (const auto& [_, link] : *set) {
          if (!visited.insert(link.far).second) continue;
          if (link.far->node) {
            if (through && !through(*link.far->node)) continue;
            visit(*link.far);
          } else if (through) {
            continue;
          }
          next.push_back(link.far);
        }
      }
    }
    level = std::move(next);
  }
}

Result<std::vector<GraphNode>> DiskGraphStore::GetNeighbors(const ctx::Context&, const std::string& id, int depth) {
  std::shared_lock lock(mu_);
  if (!nodes_.contains(id)) return Fail(ErrNodeNotFound);
  std::vector<GraphNode> out;
  NeighborsLocked(id, depth, [&](const Vertex& v) { out.push_back(*v.node); });
  return out;
}

void DiskGraphStore::VisitText(const Vertex& v, std::uint64_t revision, PropertyText shown,
                               const NeighbourVisit& visit, std::vector<const Text*>& replaced) const {
  const Text* kept = v.text.load(std::memory_order_acquire);
  if (kept && kept->revision == revision && kept->shown == shown) return visit(*v.node, kept->json);
  auto made = std::make_unique<Text>(Text{.revision = revision, .shown = shown, .json = {}});
  // Room for as long a text as the last one (the node changes little).
  made->json.reserve(kept ? kept->json.size() + 64 : 512);
  AppendJson(made->json, *v.node, shown);
  visit(*v.node, made->json);
  // A text of this revision stays (so that a vertex replaces at most one a
  // revision), and so does one another reader put in meanwhile.
  if (kept && kept->revision == revision) return;
  if (!v.text.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) return;
  made.release();
  if (kept) replaced.emplace_back(kept);
}

Status DiskGraphStore::VisitNeighbors(const ctx::Context&, const std::string& id, int depth, PropertyText shown,
                                      const NeighbourVisit& visit, const NeighbourFilter& through) {
  std::shared_lock lock(mu_);
  if (!nodes_.contains(id)) return Fail(ErrNodeNotFound);
  const std::uint64_t revision = revision_.load();
  // Other readers may hold the texts replaced here until they release the
  // lock: they go to the writer, also when a visit throws.
  struct Retire {
    const DiskGraphStore& store;
    std::vector<const Text*> texts{};
    ~Retire() {
      if (texts.empty()) return;
      std::lock_guard retired(store.retired_mu_);
      for (const Text* t : texts) store.retired_.emplace_back(t);
    }
  } replaced{*this};
  NeighborsLocked(id, depth, [&](const Vertex& v) { VisitText(v, revision, shown, visit, replaced.texts); }, through);
  return {};
}

Result<std::vector<GraphEdge>> DiskGraphStore::GetNeighborsWithEdges(const ctx::Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  if (!nodes_.contains(id)) return Fail(ErrNodeNotFound);
  std::vector<GraphEdge> out;
  auto it = adj_.find(id);
  if (it == adj_.end()) return out;
  std::unordered_set<const GraphEdge*> seen;
  for (const auto* set : {&it->second.out, &it->second.in}) {
    for (const auto& [_, link] : *set) {
      if (seen.insert(link.edge).second) out.push_back(*link.edge);
    }
  }
  return out;
}

Status DiskGraphStore::Health(const ctx::Context&) {
  std::shared_lock lock(mu_);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  auto status = fs::status(dir, ec);
  (void)status;
  if (ec) return Fail(Persist("图存储目录不可用", NewError("stat " + dir.string() + ": " + ec.message())));
  return {};
}

std::shared_ptr<const CompactGraph> DiskGraphStore::Compact(const ctx::Context&) {
  std::shared_lock lock(mu_);
  return compact_.Get(revision_.load(), [&] {
    std::vector<const GraphNode*> nodes;
    nodes.reserve(nodes_.size());
    for (const auto& [_, n] : nodes_) nodes.push_back(&n);
    return BuildCompactGraph(
        std::move(nodes), [&](const std::function<void(const GraphEdge&)>& f) {
          for (const auto& [_, e] : edges_) f(e);
        },
        edges_.size());
  });
}

Result<std::vector<GraphEdge>> DiskGraphStore::ListEdges(const ctx::Context&) {
  std::shared_lock lock(mu_);
  std::vector<GraphEdge> out;
  out.reserve(edges_.size());
  for (const auto& [_, e] : edges_) out.push_back(e);
  return out;
}

Result<std::vector<GraphNode>> DiskGraphStore::ListNodes(const ctx::Context&) {
  std::shared_lock lock(mu_);
  std::vector<GraphNode> out;
  out.reserve(nodes_.size());
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

Status DiskGraphStore::UpsertNode(const ctx::Context&, GraphNode node) {
  VT_CHECK(CheckNodeBounds(node));
  if (node.ID.empty()) node.ID = "graph:" + node.Type + ":" + util::NewUUID();
  std::unique_lock lock(mu_);
  BeginChange();
  Time now = text::Now();
  const GraphNode* put = nullptr;
  if (auto it = nodes_.find(node.ID); it != nodes_.end()) {
    GraphNode& cur = it->second;
    if (!node.Type.empty()) cur.Type = std::move(node.Type);
    if (!node.Label.empty()) cur.Label = std::move(node.Label);
    if (!node.Properties.is_null()) cur.Properties = std::move(node.Properties);
    cur.UpdatedAt = now;
    put = &cur;
  } else {
    if (text::IsZero(node.CreatedAt)) node.CreatedAt = now;
    node.UpdatedAt = now;
    std::string id = node.ID;
    put = &PutNodeLocked(std::move(id), std::move(node));
  }
  journal_ops_.push_back(Json{{"put_node", ToJson(*put)}});
  MarkChanged();
  return CommitLocked();
}

Status DiskGraphStore::SetNodeProperty(const ctx::Context&, const std::string& id, const std::string& key,
                                       Json value) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return Fail(ErrNodeNotFound);
  Json props = it->second.Properties.is_object() ? it->second.Properties : Json::object();
  props[key] = std::move(value);
  VT_CHECK(CheckPropertySize(props, "节点"));
  BeginChange();
  it->second.Properties = std::move(props);
  it->second.UpdatedAt = text::Now();
  journal_ops_.push_back(Json{{"put_node", ToJson(it->second)}});
  MarkChanged();
  return CommitLocked();
}

Status DiskGraphStore::UpsertEdge(const ctx::Context&, GraphEdge edge) {
  VT_CHECK(CheckEdgeBounds(edge));
  std::unique_lock lock(mu_);
  if (!nodes_.contains(edge.SourceID)) {
    return Fail(ierr::New(ErrEdgeReferenceViolation, "边源节点不存在: " + edge.SourceID));
  }
  if (!nodes_.contains(edge.TargetID)) {
    return Fail(ierr::New(ErrEdgeReferenceViolation, "边目标节点不存在: " + edge.TargetID));
  }
  if (edge.Direction.empty()) edge.Direction = kDirected;
  BeginChange();
  if (auto key = edge_by_key_.find(CanonicalKey(edge)); key != edge_by_key_.end()) {
    GraphEdge& cur = edges_.at(key->second);
    if (!edge.Properties.is_null()) cur.Properties = std::move(edge.Properties);
    if (!edge.DataSourceID.empty()) cur.DataSourceID = std::move(edge.DataSourceID);
    journal_ops_.push_back(Json{{"put_edge", ToJson(cur)}});
  } else {
    if (edge.ID.empty()) edge.ID = DeriveEdgeID(edge.SourceID, edge.Type, edge.TargetID, edge.Direction);
    if (text::IsZero(edge.CreatedAt)) edge.CreatedAt = text::Now();
    AddEdgeLocked(std::move(edge));
  }
  MarkChanged();
  return CommitLocked();
}

Status DiskGraphStore::MergeNode(const ctx::Context&, const std::string& primary_id,
                                 const std::vector<std::string>& secondary_ids) {
  std::unique_lock lock(mu_);
  auto primary_it = nodes_.find(primary_id);
  if (primary_it == nodes_.end()) return Fail(ierr::New(ErrNodeNotFound, "合并目标主节点不存在: " + primary_id));
  if (secondary_ids.empty()) return {};
  for (const auto& sid : secondary_ids) {
    if (sid == primary_id) {
      return Fail(ierr::New(ierr::ErrValidation, "次节点列表不能包含主节点自身: " + primary_id));
    }
    if (!nodes_.contains(sid)) return Fail(ierr::New(ErrNodeNotFound, "待合并次节点不存在: " + sid));
  }

  // The primary's properties after the merge, bounded before anything
  // changes: later secondaries win over earlier ones, all over the primary.
  GraphNode& primary = primary_it->second;
  Json props = primary.Properties.is_object() ? primary.Properties : Json::object();
  std::vector<std::string> merged;
  auto add_merged = [&](const std::string& id) {
    if (std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
  };
  if (auto prev = props.find("merged_entity_ids"); prev != props.end() && prev->is_array()) {
    for (const auto& v : *prev)
      if (v.is_string()) add_merged(v.get<std::string>());
  }
  std::vector<std::string> distinct;
  for (const auto& sid : secondary_ids) {
    if (std::find(distinct.begin(), distinct.end(), sid) != distinct.end()) continue;
    distinct.push_back(sid);
    const GraphNode& secondary = nodes_.at(sid);
    if (secondary.Properties.is_object()) {
      for (auto p = secondary.Properties.begin(); p != secondary.Properties.end(); ++p) {
        if (p.key() != "merged_entity_ids") props[p.key()] = p.value();
      }
    }
    add_merged(sid);
  }
  Json ids = Json::array();
  for (auto& id : merged) ids.push_back(std::move(id));
  props["merged_entity_ids"] = std::move(ids);
  props["merged"] = true;
  std::vector<Json> folded{primary.Properties};
  for (const auto& sid : distinct) folded.push_back(nodes_.at(sid).Properties);
  KeepEveryClassification(props, folded);
  VT_CHECK(CheckPropertySize(props, "节点"));

  BeginChange();
  for (const auto& sid : distinct) {
    for (const auto& eid : IncidentEdgeIDsLocked(sid)) {
      auto it = edges_.find(eid);
      if (it == edges_.end()) continue;
      GraphEdge e = it->second;
      RemoveEdgeLocked(eid);
      if (e.SourceID == sid) e.SourceID = primary_id;
      if (e.TargetID == sid) e.TargetID = primary_id;
      if (e.SourceID == e.TargetID) continue;
      AddEdgeLocked(std::move(e));
    }
    EraseNodeLocked(sid);
    journal_ops_.push_back(Json{{"del_node", sid}});
  }
  primary.Properties = std::move(props);
  primary.UpdatedAt = text::Now();
  journal_ops_.push_back(Json{{"put_node", ToJson(primary)}});
  MarkChanged();
  return CommitLocked();
}

}  // namespace

std::string JournalPath(std::string_view path) { return std::string(path) + ".log"; }

Result<std::shared_ptr<GraphStore>> NewDiskGraphStore(std::string path, std::optional<Logger> log) {
  auto store = std::make_shared<DiskGraphStore>(std::move(path), log ? std::move(*log) : GetLogger("brennic.graph"));
  VT_CHECK(store->Load());
  auto count = store->Count(ctx::Background());
  store->logger().Info("图存储加载完成", {{"path", store->path()}, {"nodes", count.Nodes}, {"edges", count.Edges}});
  return std::shared_ptr<GraphStore>(std::move(store));
}

}  // namespace vantri::brennic::graph
