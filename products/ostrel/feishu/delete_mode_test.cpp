/*
 * Tests the delete form in both directions. The small helpers are checked with tables of inputs
 * and results: checker names, ticked values, markers and list item actions. Rendering starts from
 * one well-formed card built by formCard, which is compared in full with the expected JSON and
 * then altered in one way at a time to show what makes the renderer decline it.
 */
#include "products/ostrel/feishu/delete_mode.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu {
namespace {

using core::CardActions;
using core::CardButton;
using core::CardListItem;
using core::CardMarkdown;
using core::CardNote;

Json parse(const char* s) { return Json::parse(s); }

TEST(DeleteModeTest, CheckerNamesRoundTripAnyId) {
  // The ids include spaces, punctuation, multi-byte characters and raw bytes. The last is built
  // with an explicit length, since a plain literal would end at its zero byte.
  for (const std::string& id : std::vector<std::string>{"42", "会话 一,二", "a:b c", std::string("\x00\xff", 2)}) {
    const std::string name = deleteModeCheckerName(id);
    // Confirms that the name uses just the prefix's characters and lower-case hex digits, whatever
    // the id holds.
    EXPECT_EQ(name.find_first_not_of("delete_sel0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(parseDeleteModeCheckerName(name), id);
  }
  // The character is three bytes in UTF-8, e4 b8 ad, and so gives six hex digits.
  EXPECT_EQ(deleteModeCheckerName("中"), "delete_sel_e4b8ad");
}

// "3130" is the two bytes 0x31 and 0x30, the text "10". Upper-case digits decode too, although
// names are written in lower case. An empty, odd-length or non-hex tail is refused, as is a name
// without the full prefix.
TEST(DeleteModeTest, CheckerNameParsing) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  } cases[] = {
      {"delete_sel_3130", "10"},
      {"delete_sel_E4B8AD", "中"},
      {"delete_sel_", std::nullopt},
      {"delete_sel_313", std::nullopt},
      {"delete_sel_3g", std::nullopt},
      {"delete_sel_-1", std::nullopt},
      {"sel_3130", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDeleteModeCheckerName(c.name), c.id) << c.name;
}

// Any nonzero number is ticked, negative ones included, and words match after trimming and
// lower-casing. An array holding 1 is still false, because containers are not looked into.
TEST(DeleteModeTest, TruthyFormValues) {
  struct Case {
    Json value;
    bool want;
  } cases[] = {
      {true, true},        {1, true},          {1.0, true},          {"Yes", true},     {" ON ", true},
      {"true", true},      {-3, true},         {false, false},       {0, false},        {0.0, false},
      {"no", false},       {"", false},        {Json::array({1}), false}, {nullptr, false}, {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTruthyFormValue(c.value), c.want) << c.value.dump();
}

TEST(DeleteModeTest, CollectsTickedIdsSortedAndDistinct) {
  // Six fields carry the prefix. "39" is "9", "3130" is "10", and "3a" and "3A" are both ":". "38"
  // is not ticked, and "373" is ticked but has an odd number of digits. "note" is ticked without
  // being a checker.
  Json form = parse(R"({
    "delete_sel_39": true,
    "delete_sel_3130": "1",
    "delete_sel_3a": "yes",
    "delete_sel_3A": true,
    "delete_sel_38": false,
    "delete_sel_373": true,
    "note": true
  })");
  // Order is by bytes and not by number: "10" starts with 0x31, "9" is 0x39 and ":" is 0x3a.
  EXPECT_EQ(collectDeleteModeSelectedFromFormValue(form), (std::vector<std::string>{"10", "9", ":"}));
  // A null value, like any other that is not an object, gives an empty list and no error.
  EXPECT_TRUE(collectDeleteModeSelectedFromFormValue(Json()).empty());
  EXPECT_TRUE(collectDeleteModeSelectedFromFormValue(Json::object()).empty());
}

// The blank after a marker is optional, as "☑Delta" shows, and blanks before it are trimmed first.
// "▶ ☑ Zeta" keeps its second marker, because only one is taken off.
TEST(DeleteModeTest, MarkerRemoval) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"☑ ▶ Alpha", "Alpha"}, {"◻ ▶ Beta", "Beta"}, {"▶ Gamma", "Gamma"}, {"☑Delta", "Delta"},
      {" ◻  Eps ", "Eps"},   {"▶ ☑ Zeta", "☑ Zeta"}, {"  Plain ", "Plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDeleteModeCheckerText(c.in), c.out) << c.in;
}

TEST(DeleteModeTest, ListItemActions) {
  // The prefix takes the first of the two spaces; the second and the trailing one are trimmed from
  // the id.
  auto a = parseDeleteModeListItemAction("act:/delete-mode toggle  s1 ");
  EXPECT_TRUE(a.ok && a.selectable);
  EXPECT_EQ(a.id, "s1");
  a = parseDeleteModeListItemAction("act:/delete-mode noop 当前");
  EXPECT_TRUE(a.ok && !a.selectable);
  EXPECT_EQ(a.id, "当前");
  // This value matches the prefix but has no id, while the next one lacks the final space and
  // matches no prefix. Both end with ok false.
  EXPECT_FALSE(parseDeleteModeListItemAction("act:/delete-mode toggle ").ok);
  EXPECT_FALSE(parseDeleteModeListItemAction("act:/delete-mode toggle").ok);
  EXPECT_FALSE(parseDeleteModeListItemAction("act:/delete 1").ok);
}

// Builds a card that the renderer accepts. Other tests rely on its layout: notes at 0 and 1, list
// items at 2 to 4, the actions element last, and confirm as its first button. Keep these positions
// when changing it.
core::Card formCard(bool with_cancel) {
  core::Card card;
  card.Elements.push_back(CardNote{.Text = "选择要删除的会话"});
  // This tag makes the renderer leave the note out, so one note of the two reaches the result.
  card.Elements.push_back(CardNote{.Text = "已选 1", .Tag = "delete-mode-selected-count"});
  card.Elements.push_back(CardListItem{.Text = "☑ ▶ Alpha", .BtnValue = "act:/delete-mode toggle s 1"});
  card.Elements.push_back(CardListItem{.Text = "◻ Beta", .BtnValue = "act:/delete-mode toggle 中"});
  card.Elements.push_back(CardListItem{.Text = "▶ Current", .BtnValue = "act:/delete-mode noop cur"});
  CardActions actions{.Buttons = {CardButton{.Text = "删除", .Value = std::string(kDeleteModeConfirm)}}};
  if (with_cancel) actions.Buttons.push_back(CardButton{.Text = "取消", .Value = std::string(kDeleteModeCancel)});
  // Neither confirm nor cancel, so it is rendered below the form, with its Extra pair merged into
  // the button's value.
  actions.Buttons.push_back(CardButton{.Text = "列表", .Value = "nav:/list", .Extra = {{"k", "v"}}});
  actions.Layout = std::string(core::kLayoutEqualColumns);
  card.Elements.push_back(actions);
  return card;
}

TEST(DeleteModeTest, RendersTheForm) {
  const core::Card card = formCard(true);
  auto out = renderDeleteModeCheckerCard(&card, Json{{"config", Json{{"wide_screen_mode", true}}}});
  ASSERT_TRUE(out);
  // The expected names carry the ids in hex: "s 1" is 73 20 31. "Beta" has no tick mark and so is
  // unchecked, and the fixed row becomes markdown without a name. The equal-columns layout shows
  // up as "width": "fill" on the navigation button alone.
  const Json want = parse(R"({
    "config": {"wide_screen_mode": true},
    "elements": [
      {"tag": "note", "elements": [{"tag": "plain_text", "content": "选择要删除的会话"}]},
      {"tag": "form", "name": "delete_mode_form", "elements": [
        {"tag": "checker", "name": "delete_sel_732031", "checked": true,
         "text": {"tag": "lark_md", "content": "Alpha"}},
        {"tag": "checker", "name": "delete_sel_e4b8ad", "checked": false,
         "text": {"tag": "lark_md", "content": "Beta"}},
        {"tag": "markdown", "content": "▶ Current"},
        {"tag": "column_set", "horizontal_align": "left", "columns": [
          {"tag": "column", "width": "auto", "vertical_align": "center", "elements": [
            {"tag": "button", "text": {"tag": "plain_text", "content": "删除"}, "type": "danger",
             "name": "delete_mode_submit", "form_action_type": "submit",
             "value": {"action": "act:/delete-mode form-submit"}}]},
          {"tag": "column", "width": "auto", "vertical_align": "center", "elements": [
            {"tag": "button", "text": {"tag": "plain_text", "content": "取消"}, "type": "default",
             "name": "delete_mode_cancel", "value": {"action": "act:/delete-mode cancel"}}]}
        ]}
      ]},
      {"tag": "action", "actions": [
        {"tag": "button", "text": {"tag": "plain_text", "content": "列表"}, "type": "default",
         "value": {"action": "nav:/list", "k": "v"}, "width": "fill"}]}
    ]
  })");
  // Both sides are dumped and parsed again as nlohmann::json, which keeps object keys sorted, so
  // the order in which keys were written does not matter. Array order still does.
  EXPECT_EQ(nlohmann::json::parse(out->dump()), nlohmann::json::parse(want.dump()));
  EXPECT_EQ(out->dump().find("session_key"), std::string::npos);
}

TEST(DeleteModeTest, WithoutCancelOnlyTheSubmitColumn) {
  const core::Card card = formCard(false);
  auto out = renderDeleteModeCheckerCard(&card, Json::object());
  ASSERT_TRUE(out);
  // The form is at index 1 because a single note precedes it; the count note was dropped.
  const Json& form = (*out)["elements"][1];
  // The button columns are the last row of the form, after the checkers and the fixed row.
  const Json& columns = form["elements"].back()["columns"];
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0]["elements"][0]["name"], "delete_mode_submit");
}

TEST(DeleteModeTest, CardsNotTaken) {
  // Each case gets its own fresh card with a single change, so a refusal can be traced to that
  // change.
  auto with = [](auto mutate) {
    core::Card c = formCard(true);
    mutate(c);
    return c;
  };
  // The first five cases append one element that does not fit to a card that is otherwise
  // complete, which shows that a single one refuses it all. The other three take away something
  // required: the confirm label, the confirm button, or the list items at 2 to 4.
  struct Case {
    const char* name;
    core::Card card;
  } cases[] = {
      {"markdown", with([](core::Card& c) { c.Elements.push_back(CardMarkdown{.Content = "x"}); })},
      {"divider", with([](core::Card& c) { c.Elements.push_back(core::CardDivider{}); })},
      {"select", with([](core::Card& c) { c.Elements.push_back(core::CardSelect{}); })},
      {"empty toggle id",
       with([](core::Card& c) { c.Elements.push_back(CardListItem{.Text = "x", .BtnValue = "act:/delete-mode toggle "}); })},
      {"other list item",
       with([](core::Card& c) { c.Elements.push_back(CardListItem{.Text = "x", .BtnValue = "act:/delete 1"}); })},
      {"empty confirm text", with([](core::Card& c) {
         // The actions element is still the last one here, since this case appends nothing.
         auto& a = std::get<CardActions>(c.Elements.back());
         a.Buttons[0].Text.clear();
       })},
      {"no confirm", with([](core::Card& c) { std::get<CardActions>(c.Elements.back()).Buttons.erase(
                                                   std::get<CardActions>(c.Elements.back()).Buttons.begin()); })},
      {"no rows", with([](core::Card& c) { c.Elements.erase(c.Elements.begin() + 2, c.Elements.begin() + 5); })},
  };
  for (const auto& c : cases) EXPECT_FALSE(renderDeleteModeCheckerCard(&c.card, Json::object())) << c.name;
  // A null card is declined before any element is read.
  EXPECT_FALSE(renderDeleteModeCheckerCard(nullptr, Json::object()));
}

}  // namespace
}  // namespace vantri::ostrel::feishu
