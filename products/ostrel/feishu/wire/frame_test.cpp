#include "products/ostrel/feishu/wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantri::ostrel::feishu {
namespace {

using namespace std::string_literals;

TEST(Frame, RoundTripsEveryField) {
  const std::vector<Frame> cases = {
      {},
      {.SeqID = 1, .LogID = 2, .service = 7, .method = kFrameControl, .headers = {{"type", "ping"}}},
      {.SeqID = 300, .LogID = 1ull << 40, .service = -1, .method = kFrameData,
       .headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "1"}, {"trace_id", "t"}},
       .payloadEncoding = "json", .payloadType = "raw", .payload = "\x00\xff{\"a\":1}"s, .LogIDNew = "new-log"},
      {.SeqID = ~0ull, .headers = {{"", ""}, {"k", std::string(200, 'v')}}, .payload = std::string(70000, 'x')},
  };
  for (const auto& f : cases) {
    auto back = decodeFrame(encodeFrame(f));
    ASSERT_TRUE(back) << back.error()->Error();
    EXPECT_EQ(*back, f) << f.SeqID;
  }
}

// Bytes as the protobuf wire format lays them out, written out by hand.
TEST(Frame, EncodesTheWireLayout) {
  Frame f{.SeqID = 150, .LogID = 1, .service = 3, .method = 1, .headers = {{"type", "pong"}}, .payload = "hi"};
  const std::string want =
      "\x08\x96\x01"                    // 1: varint 150
      "\x10\x01"                        // 2: 1
      "\x18\x03"                        // 3: 3
      "\x20\x01"                        // 4: 1
      "\x2a\x0c\x0a\x04type\x12\x04pong"  // 5: {1 "type", 2 "pong"}, 12 bytes
      "\x42\x02hi"s;                    // 8: "hi"
  EXPECT_EQ(encodeFrame(f), want);
}

TEST(Frame, NegativeServiceIsTenBytesAndComesBack) {
  Frame f{.service = -2};
  const std::string bytes = encodeFrame(f);
  EXPECT_EQ(bytes.size(), 2u + 2u + 11u + 2u);  // tags with values; field 3 has 10 value bytes
  auto back = decodeFrame(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->service, -2);
}

TEST(Frame, SkipsUnknownFields) {
  // field 15 varint, field 16 fixed64, field 17 bytes, field 18 fixed32, then SeqID.
  const std::string bytes = "\x78\x05\x81\x01" + std::string(8, '\x01') + "\x8a\x01\x01z\x95\x01" +
                            std::string(4, '\x02') + "\x08\x09"s;
  auto f = decodeFrame(bytes);
  ASSERT_TRUE(f) << f.error()->Error();
  EXPECT_EQ(f->SeqID, 9u);
}

TEST(Frame, RefusesMalformedBytes) {
  const std::vector<std::string> cases = {
      "\x08"s,              // varint missing
      "\x08\xff"s,          // varint cut
      "\x42\x05hi"s,        // bytes longer than the message
      "\x0a\x01x"s,         // SeqID with the bytes wire type
      "\x42\x00\x00"s,      // field 0
      "\x2a\x02\x0a\x05"s,  // header key cut
      "\x0b"s,              // group wire type
      std::string(11, '\xff'),  // varint past 64 bits
      "\x88\x80\x80\x80\x80\x01\x05"s,  // field 2^32+1: no SeqID
      "\x2a\x08\x8a\x80\x80\x80\x80\x01\x01k"s,  // header field 2^32+1: no key
  };
  for (const auto& b : cases) EXPECT_FALSE(decodeFrame(b)) << testing::PrintToString(b);
}

TEST(Frame, HeaderLookupAndReplace) {
  Frame f{.headers = {{"type", "event"}, {"sum", "1"}}};
  EXPECT_EQ(f.header("sum"), "1");
  EXPECT_EQ(f.header("biz_rt"), "");
  f.setHeader("biz_rt", "12");
  f.setHeader("sum", "2");
  EXPECT_EQ(f.headers, (std::vector<frameHeader>{{"type", "event"}, {"sum", "2"}, {"biz_rt", "12"}}));
}

}  // namespace
}  // namespace vantri::ostrel::feishu
