/*
 * Checks name-based UUIDs against fixed texts, random ones by their form and uniqueness, and the
 * parser by round trips and malformed input. The random tests ask for more ids than one pool
 * holds, so they also cover the refill. The fork test compares ids made in a child process with
 * the ones its parent makes next.
 */
#include "platform/util/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace vantri::util {
namespace {

TEST(UUID, Version3KnownVectors) {
  struct Case {
    const UUID* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {&kNamespaceDNS, "www.example.com", "5df41881-3aed-3515-88a7-2f4a814cf09e"},
      {&kNamespaceDNS, "python.org", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
      {&kNamespaceURL, "http://www.example.com/", "556cf76b-3b36-3ae6-85f9-50424b369b50"},
      {&kNamespaceOID, "", "596b79dc-00dd-3991-a72f-d3696c38c64f"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUUID(UUIDv3(*c.ns, c.name)), c.want) << c.name;
}

TEST(UUID, Version5KnownVectors) {
  struct Case {
    const UUID* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {&kNamespaceDNS, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {&kNamespaceDNS, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {&kNamespaceURL, "http://www.example.com/", "fcde3c85-2270-590f-9e7c-ee003d65e0e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUUID(UUIDv5(*c.ns, c.name)), c.want) << c.name;
}

TEST(UUID, Version4TextForm) {
  std::set<std::string> seen;
  // One draw serves 16 ids, so 200 of them take the thread through at least twelve draws.
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-') << id;
    // Character 14 is the first digit of byte 6, which holds the version. Character 19 is the
    // first digit of byte 8; its top two bits are binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Many at once, past several draws of a thread: each is a version-4 text
// of its own.
TEST(UUID, ManyVersion4TextsAtOnce) {
  EXPECT_TRUE(NewUUIDs(0).empty());
  std::set<std::string> seen;
  for (size_t n : {1, 11, 600}) {
    auto ids = NewUUIDs(n);
    ASSERT_EQ(ids.size(), n);
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4') << id;
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      auto parsed = ParseUUID(id);
      ASSERT_TRUE(parsed) << id;
      EXPECT_EQ(FormatUUID(*parsed), id);
      seen.insert(id);
    }
  }
  // The set is shared by the three batches, so an id repeated between batches would show too: 1 +
  // 11 + 600 = 612.
  EXPECT_EQ(seen.size(), 612u);
}

// A forked child draws its own ids: none of them is one its parent hands
// out next.
TEST(UUID, AForkedChildHandsOutNoIdOfItsParent) {
  NewUUID();  // the parent's thread holds drawn bytes now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its ids through the pipe and leaves with _exit, so it runs neither the
  // remaining tests nor the exit handlers it inherited from the parent.
  if (pid == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += NewUUID();
    ::_exit(::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(4 * 36, '\0');
  size_t got = 0;
  // A pipe may deliver the 144 bytes in pieces, hence the loop. The parent has closed its own
  // write end, so read returns 0 once the child is gone, and a child that fails early cannot leave
  // the parent waiting.
  while (got < child.size()) {
    ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, child.size());
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(child.substr(i * 36, 36));
  // Had the child gone on with the inherited pool, its four ids would be these same four and the
  // set would hold 4, not 8.
  for (int i = 0; i < 4; ++i) seen.insert(NewUUID());
  EXPECT_EQ(seen.size(), 8u);
}

TEST(UUID, ParseRoundTripAndErrors) {
  // Upper-case digits are read, but the text written back is lower case.
  auto id = ParseUUID("6BA7B810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, kNamespaceDNS);
  EXPECT_EQ(FormatUUID(*id), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The 35-character text and the one without dashes fail on length. The one with x has the right
  // length and fails at position 8, the one with g at its very last digit.
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto r = ParseUUID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error()->Error(), "invalid UUID " + std::string("\"") + bad + "\"");
  }
}

}  // namespace
}  // namespace vantri::util
