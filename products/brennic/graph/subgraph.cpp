/*
 * Turns graph nodes and edges into JSON and back, checks their size, and answers filter and
 * statistics queries over plain lists of them. A store can build its answers from its listings
 * through StatsOfListings and SubgraphOfListings, which read everything and pass it to the pure
 * functions ComputeStats and ApplySubgraphFilter. VisitNeighbors and SetNodeProperty are likewise
 * written in terms of the store's own reads and writes. AppendJson writes a node straight to text
 * and keeps small caches for each thread, so it needs no lock.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <unordered_set>

#include "platform/crypto/hex.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::graph {
namespace {

using namespace std::string_view_literals;

// A copy of v whose object members, at every level, are in ascending byte
// order of their keys (the order maps are written in).
Json SortedDeep(const Json& v) {
  if (v.is_object()) {
    // Holds pointers into v, so the values are copied once, by the recursion, and not also for the
    // sorting.
    std::map<std::string, const Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, val] : sorted) out[k] = SortedDeep(*val);
    return out;
  }
  // The order of an array is part of its value and is kept; just the objects inside it are sorted.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedDeep(e));
    return out;
  }
  return v;
}

// A null and an empty map are treated alike: neither is written, so an empty map does not survive
// a trip through JSON as a map.
bool HasProperties(const Json& p) { return p.is_object() && !p.empty(); }

// A missing or null field leaves out as it was, so the struct's default stands. A value of another
// type is an error and is not converted.
Status ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(std::string("json: field \"") + key + "\" is not a string"));
  out = it->get<std::string>();
  return {};
}

Status ReadTime(const Json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(std::string("json: field \"") + key + "\" is not a time text"));
  VT_TRY(out, text::ParseRFC3339(it->get_ref<const std::string&>()));
  return {};
}

Status ReadProperties(const Json& j, Json& out) {
  auto it = j.find("properties");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(NewError("json: field \"properties\" is not an object"));
  out = *it;
  return {};
}

// The JSON texts of the last few texts written on this thread: the nodes of
// one answer repeat their types, property keys and many values.
class RecentTexts {
 public:
  void Append(std::string& out, std::string_view s) {
    if (s.size() > kLongest) return json::AppendString(out, s);
    for (const auto& e : entries_) {
      // The check for an unused entry is needed for the empty text: an unused entry has an empty
      // raw too, and would match it and append nothing where two quotes are due.
      if (!e.quoted.empty() && e.raw == s) {
        out += e.quoted;
        return;
      }
    }
    // Entries are replaced in turn, the one written longest ago first; a hit does not change the
    // turn. With eight entries, the ninth different text overwrites the first.
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.raw.assign(s);
    // AppendString adds to what is there, so the old text must go first. Clearing keeps the buffer
    // for the next text.
    e.quoted.clear();
    json::AppendString(e.quoted, s);
    out += e.quoted;
  }

 private:
  // Longer texts bypass the cache, which bounds both the cost of comparing and the memory each
  // thread holds on to.
  static constexpr size_t kLongest = 48;
  struct Entry {
    std::string raw;
    std::string quoted;  // empty: unused
  };
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

// The end of a node's JSON: its two times and the closing brace.
std::string timesText(Time created, Time updated) {
  // Starts without a comma: AppendJson has written one by then, after the label or after the
  // properties.
  std::string out = R"("created_at":)";
  json::AppendString(out, text::FormatRFC3339(created));
  out += R"(,"updated_at":)";
  json::AppendString(out, text::FormatRFC3339(updated));
  out.push_back('}');
  return out;
}

}  // namespace

// Has the same members in the same order as AppendJson writes them, so a member added to one
// belongs in the other too.
Json ToJson(const GraphNode& node) {
  Json j = Json::object();
  j["id"] = node.ID;
  j["type"] = node.Type;
  j["label"] = node.Label;
  if (HasProperties(node.Properties)) j["properties"] = SortedDeep(node.Properties);
  j["created_at"] = text::FormatRFC3339(node.CreatedAt);
  j["updated_at"] = text::FormatRFC3339(node.UpdatedAt);
  return j;
}

void AppendJson(std::string& out, const GraphNode& node) { AppendJson(out, node, nullptr); }

// Adds the node to the end of out without clearing it. When shown is given, it is asked about each
// property whose value is a text, and may supply another text to write in its place. It must not
// call AppendJson on the same thread, as that would overwrite the list of members being walked.
void AppendJson(std::string& out, const GraphNode& node, PropertyText shown) {
  out.append(R"({"id":)"sv);
  json::AppendString(out, node.ID);
  // Two caches, so that a run of changing values does not push out the types and keys that come
  // back with every node. Ids and labels go past both, as they seldom repeat.
  thread_local RecentTexts names;
  thread_local RecentTexts values;
  out.append(R"(,"type":)"sv);
  names.Append(out, node.Type);
  out.append(R"(,"label":)"sv);
  json::AppendString(out, node.Label);
  out.push_back(',');
  if (HasProperties(node.Properties)) {
    // As json::Write with sorted keys writes the map: an insertion sort
    // (equal keys keep their order), property maps being small.
    thread_local std::vector<std::pair<const std::string*, const Json*>> members;
    // The list outlives the call to reuse its memory, and still holds pointers into the node
    // written before; those must go before anything is compared.
    members.clear();
    for (auto it = node.Properties.begin(); it != node.Properties.end(); ++it) {
      members.emplace_back(&it.key(), &it.value());
      // Moves the new member back while its key is smaller than the one before it. With b, c and
      // then a, the a passes c and b, giving a, b, c.
      for (size_t j = members.size() - 1; j > 0 && *members[j].first < *members[j - 1].first; --j)
        std::swap(members[j], members[j - 1]);
    }
    out.append(R"("properties":{)"sv);
    std::string replacement;
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& [key, value] = members[i];
      if (i) out.push_back(',');
      names.Append(out, *key);
      out.push_back(':');
      // Numbers, lists and nested maps are written with sorted keys at every level, matching what
      // SortedDeep gives ToJson.
      if (!value->is_string()) {
        out += json::Write(*value, {.sort_keys = true});
        continue;
      }
      const auto& text = value->get_ref<const std::string&>();
      // Both branches end as a view, so neither text is copied. The replacement is reused for the
      // next member, and is read here only after shown has said that it filled it.
      values.Append(out, shown && shown(*key, text, replacement) ? std::string_view(replacement) : text);
    }
    out.append("},"sv);
  }
  // The nodes of one answer often share their times: the last pair written
  // on this thread is used again for the same times.
  thread_local std::pair<Time, Time> last_times{};
  // Starts as the text of two zero times, to agree with the zero pair in last_times. Otherwise a
  // first node with zero times would match the pair and get a wrong text.
  thread_local std::string last_text = timesText(Time{}, Time{});
  if (last_times != std::pair{node.CreatedAt, node.UpdatedAt}) {
    // The text is renewed before the pair, so if building it throws, the pair still describes the
    // text that is kept.
    last_text = timesText(node.CreatedAt, node.UpdatedAt);
    last_times = {node.CreatedAt, node.UpdatedAt};
  }
  out += last_text;
}

// Here "source" and "target" are the ids of the two nodes, while "source_id" is the data source
// the edge came from.
Json ToJson(const GraphEdge& edge) {
  Json j = Json::object();
  j["id"] = edge.ID;
  j["type"] = edge.Type;
  j["source"] = edge.SourceID;
  j["target"] = edge.TargetID;
  j["direction"] = edge.Direction;
  if (HasProperties(edge.Properties)) j["properties"] = SortedDeep(edge.Properties);
  j["source_id"] = edge.DataSourceID;
  j["created_at"] = text::FormatRFC3339(edge.CreatedAt);
  return j;
}

Json ToJson(const GraphStats& stats) {
  Json j = Json::object();
  j["nodes"] = stats.Nodes;
  j["edges"] = stats.Edges;
  // Set to an empty object first, so a graph without nodes gives {} and not a missing member; the
  // same goes for the edge types.
  j["node_types"] = Json::object();
  for (const auto& [k, v] : stats.NodeTypes) j["node_types"][k] = v;
  j["edge_types"] = Json::object();
  for (const auto& [k, v] : stats.EdgeTypes) j["edge_types"][k] = v;
  j["avg_degree"] = stats.AvgDegree;
  return j;
}

// Reads what ToJson writes. Fields that are absent keep their defaults and unknown ones are
// ignored; the first field of a wrong type ends the reading with its error.
Result<GraphNode> NodeFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("json: graph node is not an object"));
  GraphNode n;
  VT_CHECK(ReadText(j, "id", n.ID));
  VT_CHECK(ReadText(j, "type", n.Type));
  VT_CHECK(ReadText(j, "label", n.Label));
  VT_CHECK(ReadProperties(j, n.Properties));
  VT_CHECK(ReadTime(j, "created_at", n.CreatedAt));
  VT_CHECK(ReadTime(j, "updated_at", n.UpdatedAt));
  return n;
}

Result<GraphEdge> EdgeFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("json: graph edge is not an object"));
  GraphEdge e;
  VT_CHECK(ReadText(j, "id", e.ID));
  VT_CHECK(ReadText(j, "type", e.Type));
  VT_CHECK(ReadText(j, "source", e.SourceID));
  VT_CHECK(ReadText(j, "target", e.TargetID));
  VT_CHECK(ReadText(j, "direction", e.Direction));
  VT_CHECK(ReadProperties(j, e.Properties));
  VT_CHECK(ReadText(j, "source_id", e.DataSourceID));
  VT_CHECK(ReadTime(j, "created_at", e.CreatedAt));
  return e;
}

Status CheckProperties(const Json& v) {
  // JSON has no form for infinity or NaN, so such a number is refused at whatever depth it sits.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return Fail(NewError("json: unsupported value: " + text::FormatFloat(v.get<double>())));
  }
  if (v.is_structured()) {
    for (const auto& e : v) VT_CHECK(CheckProperties(e));
  }
  return {};
}

Result<std::string> EncodeProperties(const Json& props) {
  VT_CHECK(CheckProperties(props));
  return json::WriteSorted(props);
}

Status CheckPropertySize(const Json& props, std::string_view what) {
  // No properties at all take no room. Everything else is measured as its encoded text in bytes,
  // the bound itself included.
  if (props.is_null()) return {};
  auto encoded = EncodeProperties(props);
  if (encoded && encoded->size() <= kMaxPropertyBytes) return {};
  if (!encoded) return {};  // the store's own serialisation check answers
  return Fail(ierr::New(ierr::ErrValidation,
                        std::string(what) + "属性超过 " + std::to_string(kMaxPropertyBytes) + " 字节上限"));
}

// folded holds the property maps of all the nodes being merged, and their order decides the order
// of the result. For "secret" and a node without classification the result is ["secret", ""]; for
// "secret" twice it is the plain text "secret".
void KeepEveryClassification(Json& merged, const std::vector<Json>& folded) {
  std::vector<std::string> all;
  bool classified = false;
  auto add = [&](std::string text) {
    // Set by the first text that is not empty. It tells a merge of unclassified nodes from one
    // where just some are unclassified.
    if (!text.empty()) classified = true;
    if (std::find(all.begin(), all.end(), text) == all.end()) all.push_back(std::move(text));
  };
  for (const Json& props : folded) {
    auto it = props.is_object() ? props.find("classification") : props.end();
    // A map without the key, or with a value that is neither text nor list, counts as unclassified
    // and adds the empty text. The test for an object comes first so that the iterator is not read
    // for other values.
    if (!props.is_object() || it == props.end() || !(it->is_string() || it->is_array())) {
      add("");
    } else if (it->is_string()) {
      add(it->get<std::string>());
    } else {
      // An empty list would add nothing in the loop below and hide that this node was
      // unclassified.
      if (it->empty()) add("");
      for (const auto& v : *it) add(v.is_string() ? v.get<std::string>() : std::string());
    }
  }
  if (!merged.is_object()) return;
  if (!classified) {
    // The folding may have left an empty or odd value under this key; with nothing classified it
    // is removed altogether.
    merged.erase("classification");
    return;
  }
  merged["classification"] = all.size() == 1 ? Json(all.front()) : Json(all);
}

namespace {
Status checkFields(std::string_view what, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Reports the first field over the bound, in the order the caller lists them. The size is in
  // bytes, so a text outside ASCII reaches it with fewer characters.
  for (const auto& [name, value] : fields) {
    if (value.size() > kMaxFieldBytes)
      return Fail(ierr::New(ierr::ErrValidation, std::string(what) + " " + std::string(name) + " 超过 " +
                                                     std::to_string(kMaxFieldBytes) + " 字节上限"));
  }
  return {};
}
}  // namespace

Status CheckNodeBounds(const GraphNode& node) {
  // The short fields go first: the properties have to be encoded to be measured, which is not
  // worth doing for a node that is refused anyway.
  VT_CHECK(checkFields("节点", {{"id", node.ID}, {"type", node.Type}, {"label", node.Label}}));
  return CheckPropertySize(node.Properties, "节点");
}

Status CheckEdgeBounds(const GraphEdge& edge) {
  VT_CHECK(checkFields("边", {{"id", edge.ID},
                              {"type", edge.Type},
                              {"source", edge.SourceID},
                              {"target", edge.TargetID},
                              {"direction", edge.Direction},
                              {"source_id", edge.DataSourceID}}));
  return CheckPropertySize(edge.Properties, "边");
}

// Compares the codes and not the objects, so an error made with its own detail text still matches
// the constant it was made from. A null error or one of another kind gives false.
bool IsCode(const Error& err, const ierr::QErr& target) {
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err);
  return q && target && q->Code == target->Code;
}

// Joins two 32-bit draws into one 64-bit start. A random start makes it unlikely that a revision
// remembered from an earlier base matches a new one by chance.
std::uint64_t NewRevisionBase() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::string DeriveEdgeID(std::string_view source, std::string_view typ, std::string_view target,
                         std::string_view direction) {
  // For a, knows, b and directed the hashed text is "a|knows|b|directed". The first 8 bytes of its
  // digest give 16 hex digits after "e_". The same four parts give the same id each time, so a
  // change to the separator, the order or the length would give existing edges new ids.
  std::string joined;
  joined.reserve(source.size() + typ.size() + target.size() + direction.size() + 3);
  joined.append(source).append("|").append(typ).append("|").append(target).append("|").append(direction);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return "e_" + crypto::EncodeHex(std::span(digest, 8));
}

bool propertyEqual(const Json& a, const Json& b) {
  // Must come before the comparison of types, because 30 and 30.0 have different JSON types and
  // are meant to be equal.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to know that b has no further ones.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !propertyEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!propertyEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// A node needs one of the types but all of the properties. No types, or properties that are not an
// object, set no condition, and further properties of the node do not matter.
bool matchesNodeFilter(const GraphNode& node, const std::vector<std::string>& types, const Json& props) {
  if (!types.empty()) {
    bool found = false;
    for (const auto& t : types) {
      if (t == node.Type) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (!props.is_object()) return true;
  for (auto it = props.begin(); it != props.end(); ++it) {
    auto have = node.Properties.is_object() ? node.Properties.find(it.key()) : node.Properties.end();
    if (!node.Properties.is_object() || have == node.Properties.end()) return false;
    if (!propertyEqual(*have, it.value())) return false;
  }
  return true;
}

// Lists each neighbour once, in the order first met, however many edges join the two nodes. Edges
// a to b and b to a give a: [b] and b: [a]. A node without edges to others has no entry, so
// readers must use find.
std::unordered_map<std::string, std::vector<std::string>> buildUndirectedAdjacency(
    const std::vector<GraphEdge>& edges) {
  std::unordered_map<std::string, std::vector<std::string>> adj;
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  auto add = [&](const std::string& from, const std::string& to) {
    if (seen[from].insert(to).second) adj[from].push_back(to);
  };
  for (const auto& e : edges) {
    // A loop leads to no other node, so it adds nothing to a walk.
    if (e.SourceID == e.TargetID) continue;
    add(e.SourceID, e.TargetID);
    add(e.TargetID, e.SourceID);
  }
  return adj;
}

Result<Subgraph> ApplySubgraphFilter(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                                     const SubgraphFilterOptions& options) {
  std::unordered_map<std::string, const GraphNode*> by_id;
  by_id.reserve(nodes.size());
  // If an id is listed twice the later node wins here, and the comparison of addresses near the
  // end then puts just that one into the result.
  for (const auto& n : nodes) by_id[n.ID] = &n;

  std::unordered_set<std::string> matching;
  for (const auto& n : nodes) {
    if (matchesNodeFilter(n, options.Types, options.Properties)) matching.insert(n.ID);
  }
  // Nodes and Edges stay unset in this answer, unlike the lists filled in at the end. It comes
  // before the roots are looked up.
  if (matching.empty()) return Subgraph{};

  std::unordered_set<std::string> selected;
  std::vector<std::string> level;
  if (!options.RootIDs.empty()) {
    for (const auto& root : options.RootIDs) {
      // A root that does not exist is an error, while one that exists but fails the filter is
      // passed over. The insert also drops roots named twice.
      if (!by_id.contains(root)) return Fail(ierr::New(ErrNodeNotFound, "子图根节点不存在: " + root));
      if (matching.contains(root) && selected.insert(root).second) level.push_back(root);
    }
    if (selected.empty()) return Subgraph{};
  } else {
    for (const auto& n : nodes) {
      if (matching.contains(n.ID) && selected.insert(n.ID).second) level.push_back(n.ID);
    }
  }

  // Widens the selection by one level per round from the roots. Without roots all matching nodes
  // are selected already, and the first round finds nothing to add.
  if (options.MaxDepth > 0) {
    auto adj = buildUndirectedAdjacency(edges);
    for (int d = 0; d < options.MaxDepth && !level.empty(); ++d) {
      std::vector<std::string> next;
      for (const auto& id : level) {
        auto it = adj.find(id);
        if (it == adj.end()) continue;
        for (const auto& nb : it->second) {
          // Nodes that fail the filter are not walked through: in a-b-c with b failing, c is not
          // reached from a.
          if (matching.contains(nb) && selected.insert(nb).second) next.push_back(nb);
        }
      }
      level = std::move(next);
    }
  }

  Subgraph out;
  out.Nodes.emplace();
  out.Edges.emplace();
  // Goes through the listing again, so the nodes come out in its order and not in that of the
  // walk.
  for (const auto& n : nodes) {
    if (selected.contains(n.ID) && by_id[n.ID] == &n) out.Nodes->push_back(n);
  }
  for (const auto& e : edges) {
    // Takes each edge between two selected nodes, whether or not the walk went along it, so that
    // none points outside the result.
    if (selected.contains(e.SourceID) && selected.contains(e.TargetID)) out.Edges->push_back(e);
  }
  return out;
}

GraphStats ComputeStats(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  GraphStats s;
  s.Nodes = static_cast<std::int64_t>(nodes.size());
  s.Edges = static_cast<std::int64_t>(edges.size());
  for (const auto& n : nodes) ++s.NodeTypes[n.Type];
  for (const auto& e : edges) ++s.EdgeTypes[e.Type];
  if (!nodes.empty()) {
    // Each edge counts for both its ends. Three nodes and two edges give 4 / 3, then 133.33 + 0.5
    // cut to 133, and so 1.33. An empty graph skips this and its division by zero.
    double avg = static_cast<double>(2 * edges.size()) / static_cast<double>(nodes.size());
    s.AvgDegree = std::trunc(avg * 100 + 0.5) / 100;
  }
  return s;
}

Result<GraphStats> StatsOfListings(GraphStore& store, const ctx::Context& c) {
  VT_TRY(auto nodes, store.ListNodes(c));
  VT_TRY(auto edges, store.ListEdges(c));
  return ComputeStats(nodes, edges);
}

Result<Subgraph> SubgraphOfListings(GraphStore& store, const ctx::Context& c, const SubgraphFilterOptions& options) {
  VT_TRY(auto nodes, store.ListNodes(c));
  VT_TRY(auto edges, store.ListEdges(c));
  return ApplySubgraphFilter(nodes, edges, options);
}

void Logger::Info(std::string_view message, log::Attrs attrs) const {
  // Put in front, so the logger's name comes before the caller's attributes; without a name
  // nothing is added.
  if (!name_.empty()) attrs.insert(attrs.begin(), log::Attr("logger", name_));
  base_.Info(message, std::move(attrs));
}

void Logger::Warn(std::string_view message, log::Attrs attrs) const {
  if (!name_.empty()) attrs.insert(attrs.begin(), log::Attr("logger", name_));
  base_.Warn(message, std::move(attrs));
}

void Logger::Error(std::string_view message, log::Attrs attrs) const {
  if (!name_.empty()) attrs.insert(attrs.begin(), log::Attr("logger", name_));
  base_.Error(message, std::move(attrs));
}

Status GraphStore::VisitNeighbors(const ctx::Context& c, const std::string& id, int depth, PropertyText shown,
                                  const NeighbourVisit& visit, const NeighbourFilter& through) {
  // One buffer serves all nodes, so the text given to visit holds until the next node is written;
  // a visitor that needs it longer must copy it.
  std::string json;
  auto listed = [&](const GraphNode& n) {
    json.clear();
    AppendJson(json, n, shown);
    visit(n, json);
  };
  if (!through) {
    // All nodes are fetched before the first is visited, so an error here means that none was. In
    // the filtered walk below, an error can come after some have been visited.
    VT_TRY(const auto nodes, GetNeighbors(c, id, depth));
    for (const auto& n : nodes) listed(n);
    return {};
  }
  // Level by level from the accepted nodes, each level's nodes met first.
  VT_TRY(auto level, GetNeighbors(c, id, 1));
  // The start counts as seen, so it is not listed when a neighbour leads back to it.
  std::unordered_set<std::string> seen{id};
  std::vector<GraphNode> kept;
  for (int d = 0; d < std::max(depth, 1) && !level.empty(); ++d) {
    std::vector<GraphNode> next;
    for (auto& n : level) {
      // The id is marked before the filter is asked, so a refused node is not judged again when
      // another path reaches it.
      if (!seen.insert(n.ID).second || !through(n)) continue;
      listed(n);
      kept.push_back(std::move(n));
    }
    // The last level is not widened, as its neighbours would be fetched and thrown away. At depth
    // 2 the first round fetches and the second does not.
    if (d + 1 < std::max(depth, 1)) {
      for (const auto& from : kept) {
        VT_TRY(auto around, GetNeighbors(c, from.ID, 1));
        for (auto& n : around) next.push_back(std::move(n));
      }
    }
    // Leaves the next round with its own nodes alone; otherwise the earlier ones would be asked
    // for their neighbours again.
    kept.clear();
    level = std::move(next);
  }
  return {};
}

// Reads the node, changes one property and writes the whole node back, so an unknown id gives the
// error of GetNode and creates nothing. The bounds and the update time are those of an ordinary
// UpsertNode.
Status GraphStore::SetNodeProperty(const ctx::Context& c, const std::string& id, const std::string& key, Json value) {
  VT_TRY(auto node, GetNode(c, id));
  if (!node.Properties.is_object()) node.Properties = Json::object();
  node.Properties[key] = std::move(value);
  return UpsertNode(c, std::move(node));
}

}  // namespace vantri::brennic::graph
