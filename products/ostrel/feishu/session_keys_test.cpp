/*
 * Checks that session keys are built, parsed and tracked as the bot expects, mostly through tables
 * of cases that spell out the full key text. The building tests vary the two options and the
 * message fields, and the parsing tests feed in finished keys, including cut-off and overlong
 * ones. No platform or database is needed, since SessionKeys works on strings and an in-memory
 * set.
 */
#include "products/ostrel/feishu/session_keys.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu {
namespace {

// The first three rows cover the root: none given, one given, and an empty one that counts as
// none. The next three show that isolation beats sharing in a group but has no effect in a p2p
// chat. The last row has neither root nor message id, so it falls back to the per-user form even
// with isolation on.
TEST(SessionKeys, MakeSessionKeyForms) {
  struct Case {
    bool thread, share;
    eventMessage msg;
    std::string chat, user, want;
  } cases[] = {
      {true, false, {"om_9d41", std::nullopt, "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:root:om_9d41"},
      {true, false, {"om_a", "om_9d41", "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:root:om_9d41"},
      {true, false, {"om_a", "", "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:root:om_a"},
      {true, true, {"om_a", std::nullopt, "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:root:om_a"},
      {true, true, {"om_a", std::nullopt, "p2p"}, "oc_77aa", "ou_2b7c", "feishu:oc_77aa"},
      {true, false, {"om_a", std::nullopt, "p2p"}, "oc_77aa", "ou_2b7c", "feishu:oc_77aa:ou_2b7c"},
      {false, true, {"om_a", std::nullopt, "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a"},
      {false, false, {"om_a", std::nullopt, "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:ou_2b7c"},
      {false, false, {"om_a", std::nullopt, "group"}, "oc_5e1a", "", "feishu:oc_5e1a:"},
      {true, false, {"", std::nullopt, "group"}, "oc_5e1a", "ou_2b7c", "feishu:oc_5e1a:ou_2b7c"},
  };
  for (const auto& c : cases) {
    // platformName is left at its default, which is where the "feishu" in the wanted keys comes
    // from.
    SessionKeys p({.shareSessionInChannel = c.share, .threadIsolation = c.thread});
    EXPECT_EQ(p.makeSessionKey(c.msg, c.chat, c.user), c.want) << c.want;
  }
}

TEST(SessionKeys, FromCardAction) {
  SessionKeys per_user({});
  SessionKeys shared({.shareSessionInChannel = true});
  const Json with_key = {{"session_key", "feishu:oc_1:root:om_2"}};
  // The carried key wins although its chat differs from the clicked one: oc_1 is returned, not
  // oc_5e1a.
  EXPECT_EQ(per_user.sessionKeyFromCardAction("oc_5e1a", "ou_2b7c", with_key), "feishu:oc_1:root:om_2");
  EXPECT_EQ(per_user.sessionKeyFromCardAction("oc_5e1a", "ou_2b7c", Json{{"session_key", ""}}), "feishu:oc_5e1a:ou_2b7c");
  // A number is not turned into text; it counts as a missing key and the key is built from chat
  // and user.
  EXPECT_EQ(per_user.sessionKeyFromCardAction("oc_5e1a", "ou_2b7c", Json{{"session_key", 5}}), "feishu:oc_5e1a:ou_2b7c");
  EXPECT_EQ(per_user.sessionKeyFromCardAction("ou_2b7c", "ou_2b7c", Json()), "feishu:ou_2b7c:ou_2b7c");
  EXPECT_EQ(shared.sessionKeyFromCardAction("oc_5e1a", "ou_2b7c", Json::object()), "feishu:oc_5e1a");
  // A click brings no message root, so even with isolation on the fallback is the per-user key,
  // not a thread key.
  SessionKeys thread({.threadIsolation = true});
  EXPECT_EQ(thread.sessionKeyFromCardAction("oc_5e1a", "ou_2b7c", Json()), "feishu:oc_5e1a:ou_2b7c");
}

// "feishu::" has three parts with equal second and third, and is not private only because they are
// empty. "feishu:oc:root:om:x" is still a thread, as the tail is cut off whole and its root reads
// "om:x".
TEST(SessionKeys, Parsers) {
  struct Case {
    std::string key;
    bool is_private, is_thread;
  } cases[] = {
      {"feishu:ou_2b7c:ou_2b7c", true, false},
      {"feishu:oc_5e1a:ou_2b7c", false, false},
      {"feishu:oc_5e1a:root:om_9d41", false, true},
      {"feishu:oc_5e1a:root:", false, false},
      {"feishu:oc_5e1a:thread:om_1", false, true},
      {"feishu::", false, false},
      {"feishu:oc_5e1a", false, false},
      {"feishu:oc:root:om:x", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionKeys::isPrivateSessionKey(c.key), c.is_private) << c.key;
    EXPECT_EQ(SessionKeys::isThreadSessionKey(c.key), c.is_thread) << c.key;
  }
  EXPECT_EQ(SessionKeys::parseThreadRootID("root:om_1"), std::make_pair(std::string("om_1"), true));
  EXPECT_EQ(SessionKeys::parseThreadRootID("thread:"), std::make_pair(std::string(""), false));
  EXPECT_EQ(SessionKeys::parseThreadRootID("ou_1"), std::make_pair(std::string(""), false));
}

// The first row differs from the key only in letter case and counts as the same user. A mismatch
// needs both a clicker id and a key whose last part starts with ou_, so u_local in the last row
// gives none.
TEST(SessionKeys, CardActionOwnerMismatch) {
  struct Case {
    std::string clicker;
    Json value;
    bool want;
  } cases[] = {
      {"OU_2B7C", {{"session_key", "feishu:oc_5e1a:ou_2b7c"}}, false},
      {"ou_31f0", {{"session_key", "feishu:oc_5e1a:ou_2b7c"}}, true},
      {"ou_31f0", {{"session_key", "feishu:ou_2b7c:ou_2b7c"}}, true},
      {"", {{"session_key", "feishu:oc_5e1a:ou_2b7c"}}, false},
      {"ou_31f0", Json(), false},
      {"ou_31f0", {{"session_key", 3}}, false},
      {"ou_31f0", {{"session_key", ""}}, false},
      {"ou_31f0", {{"session_key", "feishu:oc_5e1a"}}, false},
      {"ou_31f0", {{"session_key", "feishu:oc_5e1a:root:om_9d41"}}, false},
      {"ou_31f0", {{"session_key", "feishu:oc_5e1a:u_local"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SessionKeys::cardActionOwnerMismatch(c.clicker, c.value), c.want) << c.clicker << " " << c.value.dump();
}

TEST(SessionKeys, ReconstructReplyCtx) {
  SessionKeys p({});
  auto rc = p.ReconstructReplyCtx("feishu:oc_5e1a:root:om_9d41");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->messageID, "om_9d41");
  EXPECT_EQ(rc->chatID, "oc_5e1a");
  EXPECT_EQ(rc->sessionKey, "feishu:oc_5e1a:root:om_9d41");
  rc = p.ReconstructReplyCtx("feishu:oc_5e1a:ou_2b7c");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->messageID, "");
  EXPECT_EQ(rc->chatID, "oc_5e1a");
  rc = p.ReconstructReplyCtx("feishu:oc_5e1a");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->chatID, "oc_5e1a");
  // The first key has no chat part; the second is well formed but belongs to another platform
  // name.
  for (std::string bad : {"feishu", "lark:oc_5e1a:ou_2b7c"}) {
    auto r = p.ReconstructReplyCtx(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error()->Error(), "feishu: invalid session key \"" + bad + "\"");
  }
}

// Two objects are used because each keeps its own set; marking a key in one says nothing about the
// other.
TEST(SessionKeys, ActiveThreads) {
  SessionKeys on({.threadIsolation = true});
  SessionKeys off({});
  const std::string thread_key = "feishu:oc_5e1a:root:om_9d41";
  EXPECT_FALSE(on.isActiveThreadSession(thread_key));
  on.markThreadSessionActive(thread_key);
  // Marking a per-user key is silently ignored, which the second check after it confirms.
  on.markThreadSessionActive("feishu:oc_5e1a:ou_2b7c");
  EXPECT_TRUE(on.isActiveThreadSession(thread_key));
  EXPECT_FALSE(on.isActiveThreadSession("feishu:oc_5e1a:ou_2b7c"));
  // With isolation off the mark is not stored and the query answers false without looking at the
  // set.
  off.markThreadSessionActive(thread_key);
  EXPECT_FALSE(off.isActiveThreadSession(thread_key));
}

}  // namespace
}  // namespace vantri::ostrel::feishu
