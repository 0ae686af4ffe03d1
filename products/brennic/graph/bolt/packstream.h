// PackStream, the value encoding of the Bolt protocol: null, booleans,
// 64-bit integers and floats, texts, byte strings, lists, maps and tagged
// structures (graph nodes and relationships among them).
//
//   std::string bytes;
//   Pack(bytes, Value(Map{{"id", Value("p1")}}));
//   auto back = Unpack(bytes);   // Result<Value>
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::brennic::graph::bolt {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A graph node as the server sends it (structure tag 0x4E).
struct Node {
  std::int64_t ID = 0;
  std::vector<std::string> Labels;
  Map Props;
  std::string ElementID;  // Bolt 5 and later
  bool operator==(const Node&) const;
};

// A relationship (structure tag 0x52).
struct Relationship {
  std::int64_t ID = 0;
  std::int64_t StartID = 0;
  std::int64_t EndID = 0;
  std::string Type;
  Map Props;
  std::string ElementID, StartElementID, EndElementID;  // Bolt 5 and later
  bool operator==(const Relationship&) const;
};

// Any other structure: a tag and its fields.
struct Structure {
  std::uint8_t Tag = 0;
  List Fields;
  bool operator==(const Structure&) const;
};

struct Value {
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, Node,
                               Relationship, Structure>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Node n) : v(std::move(n)) {}
  Value(Relationship r) : v(std::move(r)) {}
  Value(Structure s) : v(std::move(s)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  // The held alternative, or null when it is of another kind.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }

  bool operator==(const Value& o) const { return v == o.v; }

  Variant v;
};

// Structure tags the protocol gives a meaning.
inline constexpr std::uint8_t kTagNode = 0x4E;
inline constexpr std::uint8_t kTagRelationship = 0x52;

// Bolt 5 added element ids to nodes and relationships; Pack and Unpack use
// the field count of the negotiated major version.
enum class GraphShape { kV4, kV5 };

void Pack(std::string& out, const Value& value, GraphShape shape = GraphShape::kV5);
// Packs a structure header (marker and tag) for `fields` fields.
void PackStructHeader(std::string& out, std::uint8_t tag, std::size_t fields);

// Reads values from a byte string (one message body).
class Unpacker {
 public:
  explicit Unpacker(std::string_view data, GraphShape shape = GraphShape::kV5) : data_(data), shape_(shape) {}

  Result<Value> Next();
  // Reads a structure header: its tag and field count.
  Result<std::pair<std::uint8_t, std::size_t>> StructHeader();
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  Result<Value> Read(int depth);
  Result<std::uint64_t> Uint(std::size_t n);
  Result<std::string_view> Take(std::size_t n);

  std::string_view data_;
  std::size_t pos_ = 0;
  GraphShape shape_;
};

// One whole value; trailing bytes are an error.
Result<Value> Unpack(std::string_view data, GraphShape shape = GraphShape::kV5);

// A Bolt message: a structure whose tag names the request or answer.
struct Message {
  std::uint8_t tag = 0;
  List fields{};
};
// The message packed and cut into chunks (2-byte length, data), ended by
// an empty chunk.
std::string EncodeMessage(std::uint8_t tag, const List& fields, GraphShape shape);
// A message from its de-chunked body.
Result<Message> DecodeMessage(std::string_view body, GraphShape shape);

// A short text form for messages and tests ("{id: \"p1\"}").
std::string Describe(const Value& value);

}  // namespace vantri::brennic::graph::bolt
