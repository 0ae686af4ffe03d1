#include "products/ostrel/feishu/wire/frame.h"

namespace vantri::ostrel::feishu {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };
// The largest field number of the wire format.
constexpr uint64_t kMaxField = (uint64_t{1} << 29) - 1;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, uint32_t field, WireType t) { putVarint(out, (uint64_t{field} << 3) | t); }

void putBytes(std::string& out, uint32_t field, std::string_view s) {
  putTag(out, field, kBytes);
  putVarint(out, s.size());
  out.append(s);
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool done() const { return i_ >= b_.size(); }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= b_.size()) return false;
      const auto byte = static_cast<unsigned char>(b_[i_++]);
      v |= uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::string_view& s) {
    uint64_t n = 0;
    if (!varint(n) || n > b_.size() - i_) return false;
    s = b_.substr(i_, n);
    i_ += n;
    return true;
  }
  bool skip(uint32_t type) {
    uint64_t v = 0;
    std::string_view s;
    switch (type) {
      case kVarint: return varint(v);
      case kBytes: return bytes(s);
      case kFixed64: return advance(8);
      case kFixed32: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (n > b_.size() - i_) return false;
    i_ += n;
    return true;
  }
  std::string_view b_;
  size_t i_ = 0;
};

Error malformed(std::string_view what) { return NewError("malformed frame: " + std::string(what)); }

}  // namespace

std::string Frame::header(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return "";
}

void Frame::setHeader(std::string key, std::string value) {
  for (auto& h : headers) {
    if (h.key == key) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(key), std::move(value)});
}

std::string encodeFrame(const Frame& f) {
  std::string out;
  putTag(out, 1, kVarint);
  putVarint(out, f.SeqID);
  putTag(out, 2, kVarint);
  putVarint(out, f.LogID);
  // int32 fields are sign-extended to 64 bits on the wire.
  putTag(out, 3, kVarint);
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  putTag(out, 4, kVarint);
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& h : f.headers) {
    std::string sub;
    putBytes(sub, 1, h.key);
    putBytes(sub, 2, h.value);
    putBytes(out, 5, sub);
  }
  if (!f.payloadEncoding.empty()) putBytes(out, 6, f.payloadEncoding);
  if (!f.payloadType.empty()) putBytes(out, 7, f.payloadType);
  if (!f.payload.empty()) putBytes(out, 8, f.payload);
  if (!f.LogIDNew.empty()) putBytes(out, 9, f.LogIDNew);
  return out;
}

Result<Frame> decodeFrame(std::string_view bytes) {
  Frame f;
  Reader r(bytes);
  while (!r.done()) {
    uint64_t tag = 0;
    if (!r.varint(tag)) return Fail(malformed("truncated tag"));
    if ((tag >> 3) > kMaxField) return Fail(malformed("field number out of range"));
    const auto field = static_cast<uint32_t>(tag >> 3);
    const auto type = static_cast<uint32_t>(tag & 7);
    if (field == 0) return Fail(malformed("field 0"));
    const bool want_varint = field >= 1 && field <= 4;
    const bool want_bytes = field >= 5 && field <= 9;
    if ((want_varint && type != kVarint) || (want_bytes && type != kBytes)) {
      return Fail(malformed("wrong wire type of field " + std::to_string(field)));
    }
    uint64_t v = 0;
    std::string_view s;
    if (want_varint && !r.varint(v)) return Fail(malformed("truncated varint"));
    if (want_bytes && !r.bytes(s)) return Fail(malformed("truncated bytes"));
    switch (field) {
      case 1: f.SeqID = v; break;
      case 2: f.LogID = v; break;
      case 3: f.service = static_cast<int32_t>(v); break;
      case 4: f.method = static_cast<int32_t>(v); break;
      case 5: {
        frameHeader h;
        Reader hr(s);
        while (!hr.done()) {
          uint64_t htag = 0;
          if (!hr.varint(htag)) return Fail(malformed("truncated header"));
          if ((htag >> 3) > kMaxField) return Fail(malformed("header field number out of range"));
          const auto hf = static_cast<uint32_t>(htag >> 3);
          const auto ht = static_cast<uint32_t>(htag & 7);
          if ((hf == 1 || hf == 2) && ht == kBytes) {
            std::string_view hv;
            if (!hr.bytes(hv)) return Fail(malformed("truncated header"));
            (hf == 1 ? h.key : h.value) = std::string(hv);
          } else if (hf == 0 || !hr.skip(ht)) {
            return Fail(malformed("bad header field"));
          }
        }
        f.headers.push_back(std::move(h));
        break;
      }
      case 6: f.payloadEncoding = std::string(s); break;
      case 7: f.payloadType = std::string(s); break;
      case 8: f.payload = std::string(s); break;
      case 9: f.LogIDNew = std::string(s); break;
      default:
        if (!r.skip(type)) return Fail(malformed("bad field " + std::to_string(field)));
    }
  }
  return f;
}

}  // namespace vantri::ostrel::feishu
