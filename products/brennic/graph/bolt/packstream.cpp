/*
 * Turns Value trees into PackStream bytes and back, and wraps them as Bolt messages. Packing
 * appends to a caller's string: Pack visits the held alternative and calls itself for nested
 * values. Unpacking walks a byte view with one cursor held by Unpacker, where Read picks a branch
 * by the marker byte and calls itself for nested values, and a failure ends the whole read.
 * GraphShape must match on both sides, since it sets how many fields a node or relationship has.
 * Describe renders values as text and is separate from the wire format.
 */
#include "products/brennic/graph/bolt/packstream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/text/text.h"

namespace vantri::brennic::graph::bolt {
namespace {

// Deepest level Read accepts, with the outermost value at level 0: a number inside 64 nested lists
// still decodes, inside 65 it fails. This bounds the recursion, and so the stack, whatever the
// input holds.
constexpr int kMaxDepth = 64;

// Writes the low `bytes` bytes of v, highest first. For v = 300 and two bytes, the shifts by 8 and
// 0 give 01 2C.
void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes the shortest header that fits n. For a string, length 5 gives the single byte 85 (0x80 |
// 5), 200 gives D0 C8 and 300 gives D1 01 2C. A tiny of 0 means the type has no one-byte form, so
// even a short length gets a length byte of its own.
void PackSize(std::string& out, std::size_t n, std::uint8_t tiny, std::uint8_t m8, std::uint8_t m16,
              std::uint8_t m32) {
  if (tiny != 0 && n < 16) {
    out.push_back(static_cast<char>(tiny | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(m8));
    PutBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(m16));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(m32));
    PutBE(out, n, 4);
  }
}

void PackString(std::string& out, std::string_view s) {
  PackSize(out, s.size(), 0x80, 0xD0, 0xD1, 0xD2);
  out.append(s);
}

// Picks the narrowest form by value, so the width on the wire says nothing about the caller's
// type. -16 to 127 are their own marker: -16 becomes F0. -17 becomes C8 EF, and 128 no longer fits
// a signed byte, so it becomes C9 00 80. The casts to unsigned keep the two's complement bits,
// whose low bytes PutBE then writes.
void PackInt(std::string& out, std::int64_t i) {
  if (i >= -16 && i <= 127) {
    out.push_back(static_cast<char>(static_cast<std::int8_t>(i)));
  } else if (i >= INT8_MIN && i <= INT8_MAX) {
    out.push_back(static_cast<char>(0xC8));
    PutBE(out, static_cast<std::uint64_t>(i), 1);
  } else if (i >= INT16_MIN && i <= INT16_MAX) {
    out.push_back(static_cast<char>(0xC9));
    PutBE(out, static_cast<std::uint64_t>(i), 2);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    out.push_back(static_cast<char>(0xCA));
    PutBE(out, static_cast<std::uint64_t>(i), 4);
  } else {
    out.push_back(static_cast<char>(0xCB));
    PutBE(out, static_cast<std::uint64_t>(i), 8);
  }
}

void PackMap(std::string& out, const Map& m, GraphShape shape) {
  PackSize(out, m.size(), 0xA0, 0xD8, 0xD9, 0xDA);
  // Map is a std::map, so entries go out in key order and equal maps give equal bytes. The shape
  // is passed on because a value may itself hold nodes.
  for (const auto& [k, v] : m) {
    PackString(out, k);
    Pack(out, v, shape);
  }
}

struct Packer {
  std::string& out;
  GraphShape shape;

  void operator()(std::monostate) { out.push_back(static_cast<char>(0xC0)); }
  void operator()(bool b) { out.push_back(static_cast<char>(b ? 0xC3 : 0xC2)); }
  void operator()(std::int64_t i) { PackInt(out, i); }
  // Sends the bits unchanged, so the value survives exactly. A whole number such as 1.0 stays a
  // float and isn't shortened to an integer.
  void operator()(double d) {
    out.push_back(static_cast<char>(0xC1));
    PutBE(out, std::bit_cast<std::uint64_t>(d), 8);
  }
  void operator()(const std::string& s) { PackString(out, s); }
  void operator()(const Bytes& b) {
    PackSize(out, b.data.size(), 0, 0xCC, 0xCD, 0xCE);
    out.append(b.data);
  }
  void operator()(const List& l) {
    PackSize(out, l.size(), 0x90, 0xD4, 0xD5, 0xD6);
    for (const auto& v : l) Pack(out, v, shape);
  }
  void operator()(const Map& m) { PackMap(out, m, shape); }
  // Field order is fixed, because Read finds the fields by position: id, labels, properties and,
  // in the Bolt 5 shape only, the element id. With kV4 the element id is dropped.
  void operator()(const Node& n) {
    bool v5 = shape == GraphShape::kV5;
    PackStructHeader(out, kTagNode, v5 ? 4 : 3);
    PackInt(out, n.ID);
    PackSize(out, n.Labels.size(), 0x90, 0xD4, 0xD5, 0xD6);
    for (const auto& l : n.Labels) PackString(out, l);
    PackMap(out, n.Props, shape);
    if (v5) PackString(out, n.ElementID);
  }
  // The Bolt 5 shape appends three element ids after the five older fields, so positions 0 to 4
  // mean the same in both shapes.
  void operator()(const Relationship& r) {
    bool v5 = shape == GraphShape::kV5;
    PackStructHeader(out, kTagRelationship, v5 ? 8 : 5);
    PackInt(out, r.ID);
    PackInt(out, r.StartID);
    PackInt(out, r.EndID);
    PackString(out, r.Type);
    PackMap(out, r.Props, shape);
    if (v5) {
      PackString(out, r.ElementID);
      PackString(out, r.StartElementID);
      PackString(out, r.EndElementID);
    }
  }
  void operator()(const Structure& s) {
    PackStructHeader(out, s.Tag, s.Fields.size());
    for (const auto& f : s.Fields) Pack(out, f, shape);
  }
};

Error Malformed(std::string what) { return NewError("packstream: " + what); }

}  // namespace

// Defaulted here because the header declares these types while Value is still incomplete.
// Comparison goes member by member, so a NaN property makes a node unequal to its own copy.
bool Node::operator==(const Node&) const = default;
bool Relationship::operator==(const Relationship&) const = default;
bool Structure::operator==(const Structure&) const = default;

void Pack(std::string& out, const Value& value, GraphShape shape) { std::visit(Packer{out, shape}, value.v); }

// The marker's low four bits carry the field count: a Bolt 5 node starts with B4 4E. The caller
// must append exactly that many values next.
void PackStructHeader(std::string& out, std::uint8_t tag, std::size_t fields) {
  out.push_back(static_cast<char>(0xB0 | (fields & 0x0f)));
  out.push_back(static_cast<char>(tag));
}

Result<std::string_view> Unpacker::Take(std::size_t n) {
  // pos_ never passes the end, so the subtraction can't wrap, while pos_ + n could for a huge n.
  // On failure the cursor stays put.
  if (data_.size() - pos_ < n) return Fail(Malformed("unexpected end of data"));
  // A view into the caller's bytes, not a copy, so those bytes must outlive its use. Values built
  // from it copy the text.
  auto s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Result<std::uint64_t> Unpacker::Uint(std::size_t n) {
  VT_TRY(auto s, Take(n));
  std::uint64_t v = 0;
  // The unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
  // 01 2C gives 1, then 1 * 256 + 44 = 300.
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

Result<std::pair<std::uint8_t, std::size_t>> Unpacker::StructHeader() {
  VT_TRY(auto m, Take(1));
  auto marker = static_cast<unsigned char>(m[0]);
  if ((marker & 0xF0) != 0xB0) return Fail(Malformed("expected a structure"));
  VT_TRY(auto tag, Uint(1));
  return std::pair{static_cast<std::uint8_t>(tag), static_cast<std::size_t>(marker & 0x0f)};
}

Result<Value> Unpacker::Next() { return Read(0); }

// Decodes one value and leaves the cursor just behind it. Containers read their children at depth
// + 1. After a failure the cursor may stand in the middle of a value, so the Unpacker can't be
// used to carry on.
Result<Value> Unpacker::Read(int depth) {
  if (depth > kMaxDepth) return Fail(Malformed("values nested too deeply"));
  VT_TRY(auto m, Take(1));
  auto marker = static_cast<unsigned char>(m[0]);
  auto read_text = [&](std::size_t n) -> Result<Value> {
    VT_TRY(auto s, Take(n));
    return Value(std::string(s));
  };
  auto read_list = [&](std::size_t n) -> Result<Value> {
    List l;
    // The count comes from the input and may be far larger than the data. Each element takes at
    // least one byte, so the bytes left cap the reservation, and a count beyond them fails in the
    // loop.
    l.reserve(std::min<std::size_t>(n, data_.size() - pos_));
    for (std::size_t i = 0; i < n; ++i) {
      VT_TRY(auto v, Read(depth + 1));
      l.push_back(std::move(v));
    }
    return Value(std::move(l));
  };
  auto read_map = [&](std::size_t n) -> Result<Value> {
    Map mp;
    for (std::size_t i = 0; i < n; ++i) {
      VT_TRY(auto k, Read(depth + 1));
      const auto* key = k.Get<std::string>();
      if (!key) return Fail(Malformed("map key is not a string"));
      VT_TRY(auto v, Read(depth + 1));
      // A repeated key keeps its last value.
      mp.insert_or_assign(*key, std::move(v));
    }
    return Value(std::move(mp));
  };

  if (marker < 0x80) return Value(static_cast<std::int64_t>(marker));
  // F0 to FF are the small negatives: as a signed byte, F0 is -16 and FF is -1.
  if (marker >= 0xF0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(marker)));
  if ((marker & 0xF0) == 0x80) return read_text(marker & 0x0f);
  if ((marker & 0xF0) == 0x90) return read_list(marker & 0x0f);
  if ((marker & 0xF0) == 0xA0) return read_map(marker & 0x0f);
  if ((marker & 0xF0) == 0xB0) {
    std::size_t n = marker & 0x0f;
    VT_TRY(auto tag_byte, Uint(1));
    auto tag = static_cast<std::uint8_t>(tag_byte);
    List fields;
    for (std::size_t i = 0; i < n; ++i) {
      VT_TRY(auto v, Read(depth + 1));
      fields.push_back(std::move(v));
    }
    bool v5 = shape_ == GraphShape::kV5;
    auto text_at = [&](std::size_t i) -> const std::string* { return fields[i].Get<std::string>(); };
    auto int_at = [&](std::size_t i) -> const std::int64_t* { return fields[i].Get<std::int64_t>(); };
    // Tag and field count must both match the shape. A node tag with another count, such as four
    // fields under kV4, isn't an error but falls through to a plain Structure. The count check
    // also makes the indexing below valid.
    if (tag == kTagNode && n == (v5 ? 4u : 3u)) {
      const auto* labels = fields[1].Get<List>();
      const auto* props = fields[2].Get<Map>();
      // v5 is tested first because the three-field form has no fields[3].
      if (!int_at(0) || !labels || !props || (v5 && !text_at(3))) return Fail(Malformed("bad node structure"));
      Node node;
      node.ID = *int_at(0);
      for (const auto& l : *labels) {
        const auto* s = l.Get<std::string>();
        if (!s) return Fail(Malformed("node label is not a string"));
        node.Labels.push_back(*s);
      }
      node.Props = *props;
      if (v5) node.ElementID = *text_at(3);
      return Value(std::move(node));
    }
    if (tag == kTagRelationship && n == (v5 ? 8u : 5u)) {
      const auto* props = fields[4].Get<Map>();
      if (!int_at(0) || !int_at(1) || !int_at(2) || !text_at(3) || !props ||
          (v5 && (!text_at(5) || !text_at(6) || !text_at(7)))) {
        return Fail(Malformed("bad relationship structure"));
      }
      Relationship r;
      r.ID = *int_at(0);
      r.StartID = *int_at(1);
      r.EndID = *int_at(2);
      r.Type = *text_at(3);
      r.Props = *props;
      if (v5) {
        r.ElementID = *text_at(5);
        r.StartElementID = *text_at(6);
        r.EndElementID = *text_at(7);
      }
      return Value(std::move(r));
    }
    // Structures without a type of their own keep their tag and decoded fields, so they can be
    // packed again.
    return Value(Structure{tag, std::move(fields)});
  }
  switch (marker) {
    case 0xC0: return Value();
    case 0xC2: return Value(false);
    case 0xC3: return Value(true);
    case 0xC1: {
      VT_TRY(auto bits, Uint(8));
      return Value(std::bit_cast<double>(bits));
    }
    case 0xC8: {
      VT_TRY(auto v, Uint(1));
      // Uint returns an unsigned number, so narrowing to the wire width first restores the sign:
      // EF is read as 239 and becomes -17. The two wider cases below do the same.
      return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(v)));
    }
    case 0xC9: {
      VT_TRY(auto v, Uint(2));
      return Value(static_cast<std::int64_t>(static_cast<std::int16_t>(v)));
    }
    case 0xCA: {
      VT_TRY(auto v, Uint(4));
      return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    }
    case 0xCB: {
      VT_TRY(auto v, Uint(8));
      return Value(static_cast<std::int64_t>(v));
    }
    case 0xCC: case 0xCD: case 0xCE: {
      VT_TRY(auto n, Uint(marker == 0xCC ? 1 : marker == 0xCD ? 2 : 4));
      VT_TRY(auto s, Take(n));
      return Value(Bytes{std::string(s)});
    }
    case 0xD0: case 0xD1: case 0xD2: {
      VT_TRY(auto n, Uint(marker == 0xD0 ? 1 : marker == 0xD1 ? 2 : 4));
      return read_text(n);
    }
    case 0xD4: case 0xD5: case 0xD6: {
      VT_TRY(auto n, Uint(marker == 0xD4 ? 1 : marker == 0xD5 ? 2 : 4));
      return read_list(n);
    }
    case 0xD8: case 0xD9: case 0xDA: {
      VT_TRY(auto n, Uint(marker == 0xD8 ? 1 : marker == 0xD9 ? 2 : 4));
      return read_map(n);
    }
    default:
      return Fail(Malformed("unknown marker 0x" + std::string(1, "0123456789abcdef"[marker >> 4]) +
                            std::string(1, "0123456789abcdef"[marker & 0xf])));
  }
}

Result<Value> Unpack(std::string_view data, GraphShape shape) {
  Unpacker u(data, shape);
  VT_TRY(auto v, u.Next());
  if (!u.AtEnd()) return Fail(Malformed("trailing bytes after value"));
  return v;
}

// Packs the whole body first, then cuts it at 65535 bytes, the most a two-byte length can state. A
// body of 70000 bytes becomes chunks of 65535 (FF FF) and 4465 (11 71). The body holds at least
// the two header bytes, so no data chunk has length zero, which would read as the end mark.
std::string EncodeMessage(std::uint8_t tag, const List& fields, GraphShape shape) {
  std::string body;
  PackStructHeader(body, tag, fields.size());
  for (const auto& f : fields) Pack(body, f, shape);
  std::string framed;
  framed.reserve(body.size() + body.size() / 65535 * 2 + 4);
  for (std::size_t off = 0; off < body.size(); off += 65535) {
    std::size_t n = std::min<std::size_t>(65535, body.size() - off);
    framed.push_back(static_cast<char>(n >> 8));
    framed.push_back(static_cast<char>(n & 0xff));
    framed.append(body, off, n);
  }
  framed.append(2, '\0');
  return framed;
}

// Reads the header apart from the fields, so the message tag is never taken for a node or
// relationship tag. Each field goes through Next and starts again at depth 0. Too few fields fail
// in Take, leftover bytes at the end check.
Result<Message> DecodeMessage(std::string_view body, GraphShape shape) {
  Unpacker u(body, shape);
  VT_TRY(auto header, u.StructHeader());
  Message m;
  m.tag = header.first;
  for (std::size_t i = 0; i < header.second; ++i) {
    VT_TRY(auto v, u.Next());
    m.fields.push_back(std::move(v));
  }
  if (!u.AtEnd()) return Fail(Malformed("trailing bytes after message"));
  return m;
}

namespace {

// Appends to one shared string while visiting nested values. The text is lossy: byte strings show
// only their size, and nodes leave out labels and element ids. Structure tags print in decimal, so
// 0x52 shows as struct(82).
struct Describer {
  std::string& out;
  void operator()(std::monostate) { out += "null"; }
  void operator()(bool b) { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) { out += std::to_string(i); }
  void operator()(double d) { out += text::FormatFloat(d); }
  void operator()(const std::string& s) { out += text::Quote(s); }
  void operator()(const Bytes& b) { out += "bytes[" + std::to_string(b.data.size()) + "]"; }
  void operator()(const List& l) {
    out += "[";
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i) out += ", ";
      std::visit(*this, l[i].v);
    }
    out += "]";
  }
  void operator()(const Map& m) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += k + ": ";
      std::visit(*this, v.v);
    }
    out += "}";
  }
  void operator()(const Node& n) {
    out += "(node " + std::to_string(n.ID) + " ";
    (*this)(n.Props);
    out += ")";
  }
  void operator()(const Relationship& r) {
    out += "[rel " + std::to_string(r.ID) + " :" + r.Type + " ";
    (*this)(r.Props);
    out += "]";
  }
  void operator()(const Structure& s) {
    out += "struct(" + std::to_string(s.Tag) + ") ";
    (*this)(s.Fields);
  }
};

}  // namespace

std::string Describe(const Value& value) {
  std::string out;
  std::visit(Describer{out}, value.v);
  return out;
}

}  // namespace vantri::brennic::graph::bolt
