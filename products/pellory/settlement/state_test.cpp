/*
 * Checks the transition rules, the hints and the machine against tables written out by hand. One
 * test tries each pair of six names on ValidTransition and on a machine of its own; the other
 * leads a single machine from RECEIVED to SETTLED and reads back the recorded steps.
 */
#include "products/pellory/settlement/state.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace vantri::pellory::settlement {
namespace {

TEST(StateMachine, TransitionTable) {
  // PAUSED is no state of the machine and stands for unknown names. The loops cover 6 x 6 = 36
  // pairs, of which the 6 in allowed must pass.
  const std::vector<std::string> states{"RECEIVED", "CHECKING", "SETTLING", "SETTLED", "REJECTED", "PAUSED"};
  const std::set<std::pair<std::string, std::string>> allowed{
      {"RECEIVED", "CHECKING"}, {"RECEIVED", "REJECTED"}, {"CHECKING", "SETTLING"},
      {"CHECKING", "REJECTED"}, {"SETTLING", "SETTLED"},  {"SETTLING", "REJECTED"},
  };
  const std::map<std::string, std::string> hints{
      {"RECEIVED", "仅允许: CHECKING / REJECTED"}, {"CHECKING", "仅允许: SETTLING / REJECTED"},
      {"SETTLING", "仅允许: SETTLED / REJECTED"},  {"SETTLED", "终态，不可再转"},
      {"REJECTED", "终态，不可再转"},              {"PAUSED", "未知状态"},
  };
  for (const auto& from : states) {
    EXPECT_EQ(allowedTargets(from), hints.at(from));
    for (const auto& to : states) {
      const bool want = allowed.contains({from, to});
      EXPECT_EQ(ValidTransition(from, to), want) << from << " -> " << to;

      // A fresh machine for each pair, so that its history can hold this one step at most.
      StateMachine sm = NewStateMachine(from);
      auto st = sm.Transition(to, "why");
      EXPECT_EQ(static_cast<bool>(st), want) << from << " -> " << to;
      if (want) {
        EXPECT_EQ(sm.Current(), to);
        auto h = sm.History();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].From, from);
        EXPECT_EQ(h[0].To, to);
        EXPECT_EQ(h[0].Reason, "why");
        EXPECT_FALSE(text::IsZero(h[0].At));
      } else {
        EXPECT_EQ(st.error()->Error(), "非法状态转换: " + from + " -> " + to + "（" + hints.at(from) + "）");
        EXPECT_EQ(sm.Current(), from);
        EXPECT_TRUE(sm.History().empty());
      }
    }
  }
}

TEST(StateMachine, HappyPathHistory) {
  StateMachine sm = NewStateMachine("RECEIVED");
  ASSERT_TRUE(sm.Transition("CHECKING", "a"));
  ASSERT_TRUE(sm.Transition("SETTLING", "b"));
  // A refusal in mid-course must leave no trace: the history below has 3 entries, not 4.
  auto refused = sm.Transition("RECEIVED", "back");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Error(), "非法状态转换: SETTLING -> RECEIVED（仅允许: SETTLED / REJECTED）");
  ASSERT_TRUE(sm.Transition("SETTLED", "c"));
  auto h = sm.History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].From + ">" + h[1].From + ">" + h[2].From + ">" + h[2].To, "RECEIVED>CHECKING>SETTLING>SETTLED");
  EXPECT_EQ(h[1].Reason, "b");
  // SETTLED is final, so even a rejection is refused.
  EXPECT_FALSE(sm.Transition("REJECTED", "late"));
}

}  // namespace
}  // namespace vantri::pellory::settlement
