/*
 * Checks how a Feishu platform is built from its options and how platforms of one app join and
 * leave a shared connection group. The construction tests run newPlatform or NewFromConfig and
 * then either compare the error text or reach through feishuPlatform to the fields behind the
 * returned value. The group tests use a registration that outlives a single call, so the
 * membership test takes each platform out again before it ends; a platform left behind would
 * change who is primary later.
 */
#include "products/ostrel/feishu/platform.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "testing/fake_feishu.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::chrono_literals;
using Options = std::map<std::string, std::any>;

// Extra entries overwrite the two credentials: passing app_id replaces cli_a and keeps the secret
// s.
Options base(Options extra = {}) {
  Options o{{"app_id", std::string("cli_a")}, {"app_secret", std::string("s")}};
  for (auto& [k, v] : extra) o[k] = v;
  return o;
}

TEST(NewPlatform, RefusesMissingCredentialsBadDomainsAndStyles) {
  struct Case {
    Options opts;
    std::string error;
  };
  // An absent, an empty and a wrongly typed credential (the int 5) give the same error. A bad
  // domain is quoted after trimming, a bad style as it was given, blanks included.
  const std::vector<Case> cases = {
      {{{"app_id", std::string("cli_a")}}, "feishu: app_id and app_secret are required"},
      {{{"app_id", std::string("")}, {"app_secret", std::string("s")}}, "feishu: app_id and app_secret are required"},
      {{{"app_id", std::string("cli_a")}, {"app_secret", 5}}, "feishu: app_id and app_secret are required"},
      {base({{"domain", std::string(" ht tp://x ")}}), "feishu: invalid domain \"ht tp://x\": "},
      {base({{"domain", std::string("example.com")}}), "feishu: invalid domain \"example.com\": "},
      {base({{"progress_style", std::string(" Fancy ")}}),
       "feishu: invalid progress_style \" Fancy \" (want legacy, compact, or card)"},
  };
  for (const auto& c : cases) {
    auto p = newPlatform("feishu", kFeishuDomain, c.opts);
    ASSERT_FALSE(p) << c.error;
    // Compared as a prefix: the domain texts in the table stop at the colon, leaving the cause
    // after it open.
    EXPECT_TRUE(p.error()->Error().starts_with(c.error)) << p.error()->Error();
  }
}

// An option of the wrong type counts as not given, so the field keeps its default and construction
// still succeeds.
TEST(NewPlatform, ReadsOptionsOfTheirTypeOnly) {
  struct Case {
    std::string name;
    Options opts;
    std::function<void(const Platform&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", base(), [](const Platform& p) {
         EXPECT_EQ(p.domain, kFeishuDomain);
         EXPECT_EQ(p.progressStyle, "legacy");
         EXPECT_EQ(p.reactionEmoji, "OnIt");
         EXPECT_EQ(p.doneEmoji, "");
         EXPECT_TRUE(p.useInteractiveCard);
         EXPECT_FALSE(p.groupReplyAll);
         EXPECT_FALSE(p.noReplyToTrigger);
         EXPECT_EQ(p.client->Domain(), kFeishuDomain);
       }},
      {"style and domain trimmed", base({{"progress_style", std::string("  CARD ")}, {"domain", std::string(" http://127.0.0.1:9/ ")}}),
       [](const Platform& p) {
         EXPECT_EQ(p.progressStyle, "card");
         // The field keeps its trailing slash after trimming, while both clients report the
         // address without it.
         EXPECT_EQ(p.domain, "http://127.0.0.1:9/");
         EXPECT_EQ(p.client->Domain(), "http://127.0.0.1:9");
         EXPECT_EQ(p.replayClient->Domain(), "http://127.0.0.1:9");
       }},
      {"empty style", base({{"progress_style", std::string(" ")}}), [](const Platform& p) { EXPECT_EQ(p.progressStyle, "legacy"); }},
      {"emoji none", base({{"reaction_emoji", std::string("none")}, {"done_emoji", std::string("none")}}),
       [](const Platform& p) {
         // The word none switches an emoji off. It must be in lower case, as the next case shows,
         // and an empty string does not do the same: it leaves the default OnIt.
         EXPECT_EQ(p.reactionEmoji, "");
         EXPECT_EQ(p.doneEmoji, "");
       }},
      {"emoji None", base({{"reaction_emoji", std::string("None")}, {"done_emoji", std::string("DONE")}}),
       [](const Platform& p) {
         EXPECT_EQ(p.reactionEmoji, "None");
         EXPECT_EQ(p.doneEmoji, "DONE");
       }},
      {"empty emoji", base({{"reaction_emoji", std::string("")}}), [](const Platform& p) { EXPECT_EQ(p.reactionEmoji, "OnIt"); }},
      {"require_mention false", base({{"require_mention", false}}), [](const Platform& p) { EXPECT_TRUE(p.groupReplyAll); }},
      {"require_mention true", base({{"require_mention", true}}), [](const Platform& p) { EXPECT_FALSE(p.groupReplyAll); }},
      {"reply_to_trigger false", base({{"reply_to_trigger", false}}), [](const Platform& p) { EXPECT_TRUE(p.noReplyToTrigger); }},
      {"flags of another type", base({{"group_only", std::string("true")}, {"thread_isolation", 1}}),
       [](const Platform& p) {
         // The string "true" and the number 1 are not converted to bool.
         EXPECT_FALSE(p.groupOnly);
         EXPECT_FALSE(p.threadIsolation);
       }},
      {"peer bots", base({{"peer_bots", Options{{"cli_b", std::string("Bee")}, {"cli_c", std::string("")}, {"cli_d", 3}}}}),
       [](const Platform& p) { EXPECT_EQ(p.peerBots, (std::map<std::string, std::string>{{"cli_b", "Bee"}})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newPlatform("feishu", kFeishuDomain, c.opts);
    ASSERT_TRUE(p) << p.error()->Error();
    c.check(*feishuPlatform(**p));
  }
}

// Callers find the card abilities by dynamic_cast on the outermost value, so the object
// newPlatform returns must differ with the card option: a platform with cards off must fail the
// cast, not just refuse the call.
TEST(NewPlatform, CardModeGivesTheCardSenderWrapper) {
  auto on = newPlatform("feishu", kFeishuDomain, base());
  auto off = newPlatform("feishu", kFeishuDomain, base({{"enable_feishu_card", false}}));
  ASSERT_TRUE(on && off);
  EXPECT_NE(dynamic_cast<core::CardSender*>(on->get()), nullptr);
  EXPECT_NE(dynamic_cast<core::CardRefresher*>(on->get()), nullptr);
  EXPECT_EQ(dynamic_cast<core::CardSender*>(off->get()), nullptr);
  // The handler is given the outermost value.
  EXPECT_EQ(&feishuPlatform(**on)->selfPlatform(), on->get());
  EXPECT_EQ(&feishuPlatform(**off)->selfPlatform(), off->get());
  EXPECT_TRUE(feishuPlatform(**on)->KeepPreviewOnFinish());
  EXPECT_FALSE(feishuPlatform(**off)->KeepPreviewOnFinish());
}

TEST(NewFromConfig, PassesTheSectionsOptions) {
  // EnableFeishuCard, GroupOnly and ProgressStyle are set against the defaults (true, false,
  // legacy), so an option lost on the way shows up as a default.
  config::FeishuConfig cfg{.Enabled = true, .AppID = "cli_x", .AppSecret = "sec", .Domain = "https://open.larksuite.com",
                           .EnableFeishuCard = false, .AllowFrom = "ou_1", .AllowChat = "oc_1", .GroupOnly = true,
                           .ShareSessionInChannel = true, .ThreadIsolation = true, .ProgressStyle = "compact", .DefaultChannel = ""};
  auto made = NewFromConfig(cfg);
  ASSERT_TRUE(made) << made.error()->Error();
  auto& p = *feishuPlatform(**made);
  EXPECT_EQ(p.Name(), "feishu");
  EXPECT_EQ(p.appID, "cli_x");
  EXPECT_EQ(p.domain, "https://open.larksuite.com");
  EXPECT_FALSE(p.useInteractiveCard);
  EXPECT_EQ(p.allowFrom, "ou_1");
  EXPECT_EQ(p.allowChat, "oc_1");
  EXPECT_TRUE(p.groupOnly);
  EXPECT_TRUE(p.shareSessionInChannel);
  EXPECT_TRUE(p.threadIsolation);
  EXPECT_EQ(p.ProgressStyle(), "compact");
  EXPECT_EQ(p.reactionEmoji, "OnIt");
}

TEST(SharedGroup, ClaimsEachPrivateMessageOnceAndPrunesPastTheBound) {
  sharedWSGroup g;
  auto t = std::chrono::steady_clock::now();
  // Reads t by reference, so adding to t ages the claims without waiting.
  g.clock = [&] { return t; };
  // A message without an id cannot be told from another, so it is let through each time and not
  // recorded; the sizes below count no entry for it.
  EXPECT_TRUE(g.claimP2PMessage(""));
  EXPECT_TRUE(g.claimP2PMessage(""));
  EXPECT_TRUE(g.claimP2PMessage("om_1"));
  EXPECT_FALSE(g.claimP2PMessage("om_1"));
  for (int i = 2; i <= 500; ++i) ASSERT_TRUE(g.claimP2PMessage("om_" + std::to_string(i)));
  // om_1 to om_500 keep the first time; the 524 ids that follow are 301 s younger.
  t += 301s;
  for (int i = 501; i <= 1024; ++i) ASSERT_TRUE(g.claimP2PMessage("om_" + std::to_string(i)));
  EXPECT_EQ(g.p2pClaimedMsg.size(), 1024u);  // not pruned at the bound itself
  // The entry past 1024 sets off the pruning: 1025 - 500 = 525 remain.
  ASSERT_TRUE(g.claimP2PMessage("om_1025"));
  EXPECT_EQ(g.p2pClaimedMsg.size(), 525u);  // the 500 older than 300 s went
  // A pruned id can be claimed again, whereas om_700 is from the younger batch and still held.
  EXPECT_TRUE(g.claimP2PMessage("om_7"));
  EXPECT_FALSE(g.claimP2PMessage("om_700"));
}

TEST(SharedGroup, MembersJoinAndLeaveInOrder) {
  auto a = newPlatform("feishu", kFeishuDomain, base({{"app_id", std::string("cli_group")}}));
  auto b = newPlatform("feishu", kFeishuDomain, base({{"app_id", std::string("cli_group")}}));
  auto other = newPlatform("feishu", kFeishuDomain, base({{"app_id", std::string("cli_group")}, {"domain", std::string("http://127.0.0.1:1")}}));
  auto* pa = feishuPlatform(**a);
  auto* pb = feishuPlatform(**b);
  auto* po = feishuPlatform(**other);
  // Set up before the first registration, so that the lines logged while joining are caught. Only
  // the join that brings a group to two members writes one.
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  auto [ga, primary_a] = registerSharedWS(pa);
  auto [gb, primary_b] = registerSharedWS(pb);
  auto [go, primary_o] = registerSharedWS(po);
  EXPECT_TRUE(primary_a);
  EXPECT_FALSE(primary_b);
  EXPECT_TRUE(primary_o);  // another domain is another group
  EXPECT_EQ(ga, gb);
  EXPECT_NE(ga, go);
  EXPECT_EQ(ga->allPlatforms(), (std::vector<Platform*>{pa, pb}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("feishu: sharing WebSocket connection app_id=cli_group platforms=2"), std::string::npos);
  // The result is the number of members still in the group.
  EXPECT_EQ(unregisterSharedWS(pa), 1u);
  EXPECT_EQ(ga->allPlatforms(), (std::vector<Platform*>{pb}));
  // A platform joining a group that still has members is a secondary.
  EXPECT_FALSE(registerSharedWS(pa).second);
  EXPECT_EQ(unregisterSharedWS(pb), 1u);
  EXPECT_EQ(unregisterSharedWS(pa), 0u);
  // Leaving a second time gives 0 again, and the next join is primary as in a new group.
  EXPECT_EQ(unregisterSharedWS(pa), 0u);
  EXPECT_TRUE(registerSharedWS(pa).second);
  EXPECT_EQ(unregisterSharedWS(pa), 0u);
  EXPECT_EQ(unregisterSharedWS(po), 0u);
}

}  // namespace
}  // namespace vantri::ostrel::feishu
