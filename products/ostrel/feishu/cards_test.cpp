#include "products/ostrel/feishu/platform.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu {
namespace {

using namespace core;

// Compared as plain JSON, whatever the member order.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }
nlohmann::json plain(const char* s) { return nlohmann::json::parse(s); }

TEST(CardRenderTest, EveryElementKind) {
  Card card{.Header = CardHeader{.Title = "标题"},
            .Elements = {
                CardMarkdown{.Content = "**hi**"},
                CardDivider{},
                CardNote{.Text = "note", .Tag = "ignored"},
                CardActions{.Buttons = {CardButton{.Text = "A", .Value = "nav:/help"},
                                        CardButton{.Text = "B", .Type = "primary", .Value = "act:/new",
                                                   .Extra = {{"action", "cmd:/x"}, {"k", "v"}}}}},
                CardActions{.Buttons = {CardButton{.Text = "L", .Value = "nav:/list 1"},
                                        CardButton{.Text = "R", .Type = "danger", .Value = "nav:/list 3"}},
                            .Layout = "equal_columns"},
                CardListItem{.Text = "row", .BtnText = "▶", .BtnValue = "act:/switch 1"},
                CardSelect{.Placeholder = "pick",
                           .Options = {{.Text = "one", .Value = "nav:/list 1"}},
                           .InitValue = "nav:/list 1"},
            }};
  const auto want = plain(R"({
    "config": {"wide_screen_mode": true},
    "header": {"title": {"tag": "plain_text", "content": "标题"}, "template": "blue"},
    "elements": [
      {"tag": "markdown", "content": "**hi**"},
      {"tag": "hr"},
      {"tag": "note", "elements": [{"tag": "plain_text", "content": "note"}]},
      {"tag": "action", "actions": [
        {"tag": "button", "text": {"tag": "plain_text", "content": "A"}, "type": "default",
         "value": {"action": "nav:/help", "session_key": "feishu:oc_1:ou_1"}},
        {"tag": "button", "text": {"tag": "plain_text", "content": "B"}, "type": "primary",
         "value": {"action": "cmd:/x", "session_key": "feishu:oc_1:ou_1", "k": "v"}}]},
      {"tag": "column_set", "flex_mode": "bisect", "columns": [
        {"tag": "column", "width": "weighted", "weight": 1, "vertical_align": "center", "horizontal_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "L"}, "type": "default",
                       "value": {"action": "nav:/list 1", "session_key": "feishu:oc_1:ou_1"}, "width": "fill"}]},
        {"tag": "column", "width": "weighted", "weight": 1, "vertical_align": "center", "horizontal_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "R"}, "type": "danger",
                       "value": {"action": "nav:/list 3", "session_key": "feishu:oc_1:ou_1"}, "width": "fill"}]}]},
      {"tag": "column_set", "flex_mode": "none", "columns": [
        {"tag": "column", "width": "weighted", "weight": 5, "vertical_align": "center",
         "elements": [{"tag": "markdown", "content": "row"}]},
        {"tag": "column", "width": "auto", "vertical_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "▶"}, "type": "default",
                       "value": {"action": "act:/switch 1", "session_key": "feishu:oc_1:ou_1"}}]}]},
      {"tag": "action", "actions": [
        {"tag": "select_static", "placeholder": {"tag": "plain_text", "content": "pick"},
         "options": [{"text": {"tag": "plain_text", "content": "one"}, "value": "nav:/list 1"}],
         "value": {"session_key": "feishu:oc_1:ou_1"}, "initial_option": "nav:/list 1"}]}
    ]
  })");
  EXPECT_EQ(plain(renderCardMap(&card, "feishu:oc_1:ou_1")), want);
}

TEST(CardRenderTest, ShapesAtTheEdges) {
  struct Case {
    const char* name;
    std::optional<Card> card;
    const char* want;
  } cases[] = {
      {"no card", std::nullopt, R"({"config": {"wide_screen_mode": true}})"},
      {"no elements", Card{}, R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"only skipped elements", Card{.Elements = {CardActions{}, CardActions{.Layout = "equal_columns"}}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"header without title", Card{.Header = CardHeader{.Color = "red"}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"select without key or initial option", Card{.Elements = {CardSelect{.Placeholder = "p"}}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "action", "actions": [
          {"tag": "select_static", "placeholder": {"tag": "plain_text", "content": "p"}, "options": [],
           "value": {}}]}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(renderCardMap(c.card ? &*c.card : nullptr, "")), plain(c.want)) << c.name;
}

TEST(CardRenderTest, EqualColumnsFlexModeOnlyForTwo) {
  for (size_t n : {1u, 2u, 3u}) {
    CardActions a{.Layout = "equal_columns"};
    for (size_t i = 0; i < n; ++i) a.Buttons.push_back(CardButton{.Text = "b", .Value = "nav:/help"});
    const Card card{.Elements = {a}};
    const Json out = renderCardMap(&card, "");
    EXPECT_EQ(out["elements"][0].contains("flex_mode"), n == 2) << n;
    EXPECT_EQ(out["elements"][0]["columns"].size(), n);
  }
}

TEST(CardRenderTest, NoSessionKeyWithoutOne) {
  Card card = NewCard()
                  .Title("t", "green")
                  .Buttons({PrimaryBtn("a", "act:/new")})
                  .ListItem("x", "y", "nav:/list")
                  .Build();
  card.Elements.push_back(CardSelect{.Options = {{.Text = "o", .Value = "nav:/help"}}});
  EXPECT_EQ(renderCard(&card, "").find("session_key"), std::string::npos);
  const std::string with = renderCard(&card, "feishu:oc_1:ou_1");
  size_t n = 0;
  for (size_t i = with.find("session_key"); i != std::string::npos; i = with.find("session_key", i + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(CardRenderTest, TextIsCompactSortedAndEscaped) {
  const Card card = NewCard().Title("<b>&", "").Markdown("a < b").Build();
  EXPECT_EQ(renderCard(&card, ""),
            R"({"config":{"wide_screen_mode":true},"elements":[{"content":"a \u003c b","tag":"markdown"}],)"
            R"("header":{"template":"blue","title":{"content":"\u003cb\u003e\u0026","tag":"plain_text"}}})");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
