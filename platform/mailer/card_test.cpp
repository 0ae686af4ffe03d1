#include <gtest/gtest.h>

#include <regex>

#include "platform/mailer/mailer.h"

namespace vantri::mailer {
namespace {

size_t Count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
  return n;
}

TEST(WrapHTMLCard, HTMLBodiesPassUnchanged) {
  for (const char* body : {"<p>hello</p>", "text then <br> and more", "x <a\nhref='y'>"}) {
    EXPECT_EQ(WrapHTMLCard("s", body, {{"workflow_name", "W"}}), body);
  }
  for (const char* body : {"a < b", "1 <2> 3", "<>", "a <b"}) {
    EXPECT_NE(WrapHTMLCard("s", body), body) << body;
  }
}

TEST(WrapHTMLCard, EscapesTextAndBreaksLines) {
  std::string card = WrapHTMLCard("R&D <weekly> \"x\" 'y'", "a < b & c\r\nline2\rline3\nline4 \"q\" 'a'");
  EXPECT_TRUE(card.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">"));
  EXPECT_NE(card.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(card.find(">R&amp;D &lt;weekly&gt; &#34;x&#34; &#39;y&#39;</td>"), std::string::npos);
  EXPECT_NE(card.find(">a &lt; b &amp; c<br/>line2<br/>line3<br/>line4 &#34;q&#34; &#39;a&#39;</td>"),
            std::string::npos);
  EXPECT_EQ(card.find("执行信息"), std::string::npos);
  EXPECT_TRUE(std::regex_search(card, std::regex("Vantri Action Platform · \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}</td>")));
  for (const char* style : {"background:#f4f5f7;padding:24px 12px;", "width:680px;max-width:680px;",
                            "'Helvetica Neue',Helvetica,Arial,'PingFang SC','Microsoft YaHei',sans-serif",
                            "background:#1f3a5f;padding:18px 28px;border-radius:6px 6px 0 0;color:#ffffff;"
                            "font-size:18px;font-weight:bold;line-height:1.4;",
                            "border-radius:0 0 6px 6px;color:#9ca3af;font-size:12px;line-height:1.4;"}) {
    EXPECT_NE(card.find(style), std::string::npos) << style;
  }
  EXPECT_EQ(Count(card, "role=\"presentation\" "), 2u);
  EXPECT_EQ(Count(card, "cellpadding=\"0\" cellspacing=\"0\" border=\"0\""), 2u);
}

TEST(WrapHTMLCard, MetadataRowOrdersFixedKeysFirst) {
  std::string card = WrapHTMLCard("s", "b", {{"trigger_type", "cron"}, {"alpha", "1"}, {"workflow_name", "W"},
                                             {"note", ""}, {"Zeta", "<z>"}});
  EXPECT_NE(card.find("<span style=\"color:#9ca3af;\">执行信息</span><br/>workflow_name: W<br/>trigger_type: cron"
                      "<br/>Zeta: &lt;z&gt;<br/>alpha: 1</div>"),
            std::string::npos)
      << card;
  EXPECT_EQ(card.find("note"), std::string::npos);

  std::string empty_values = WrapHTMLCard("s", "b", {{"note", ""}});
  EXPECT_NE(empty_values.find("执行信息</span></div>"), std::string::npos);
}

TEST(WrapHTMLCard, PlaceholdersInTheTextStayText) {
  std::string card = WrapHTMLCard("{{BODY}}", "{{SUBJECT}} {{SENT_AT}}", {{"k", "{{META}}"}});
  EXPECT_EQ(Count(card, "{{BODY}}"), 1u);
  EXPECT_EQ(Count(card, "{{SUBJECT}} {{SENT_AT}}"), 1u);
  EXPECT_NE(card.find("k: {{META}}"), std::string::npos);
}

}  // namespace
}  // namespace vantri::mailer
