// WrapHTMLCard: plain notification texts in a fixed HTML card.
#include <cctype>

#include "platform/mailer/mailer.h"
#include "platform/text/text.h"

namespace vantri::mailer {

namespace {

constexpr std::string_view kCard =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "</head>\n"
    "<body>\n"
    "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
    "style=\"width:100%;background:#f4f5f7;padding:24px 12px;\">\n"
    "  <tr>\n"
    "    <td align=\"center\">\n"
    "      <table role=\"presentation\" width=\"680\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
    "style=\"width:680px;max-width:680px;font-family:'Helvetica Neue',Helvetica,Arial,'PingFang SC',"
    "'Microsoft YaHei',sans-serif;\">\n"
    "        <tr>\n"
    "          <td style=\"background:#1f3a5f;padding:18px 28px;border-radius:6px 6px 0 0;color:#ffffff;"
    "font-size:18px;font-weight:bold;line-height:1.4;\">{{SUBJECT}}</td>\n"
    "        </tr>\n"
    "        <tr>\n"
    "          <td style=\"background:#ffffff;padding:24px 28px;border:1px solid #e5e7eb;border-top:none;"
    "color:#333333;font-size:14px;line-height:1.8;\">{{BODY}}</td>\n"
    "        </tr>\n"
    "{{META}}"
    "        <tr>\n"
    "          <td style=\"background:#f9fafb;padding:12px 28px;border:1px solid #e5e7eb;border-top:none;"
    "border-radius:0 0 6px 6px;color:#9ca3af;font-size:12px;line-height:1.4;\">"
    "Vantri Action Platform · {{SENT_AT}}</td>\n"
    "        </tr>\n"
    "      </table>\n"
    "    </td>\n"
    "  </tr>\n"
    "</table>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kMetaOpen =
    "        <tr>\n"
    "          <td style=\"background:#ffffff;padding:0 28px 16px 28px;border:1px solid #e5e7eb;"
    "border-top:none;\"><div style=\"border-top:1px solid #eef0f3;padding-top:10px;color:#6b7280;"
    "font-size:12px;line-height:1.7;\"><span style=\"color:#9ca3af;\">执行信息</span>";
constexpr std::string_view kMetaClose =
    "</div></td>\n"
    "        </tr>\n";

constexpr std::string_view kFirstKeys[] = {"workflow_name", "execution_id", "trigger_type"};

// "<" + ASCII letter + anything but ">" + ">".
bool LooksLikeHTML(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '<' && std::isalpha(static_cast<unsigned char>(s[i + 1])) && s.find('>', i + 2) != std::string_view::npos)
      return true;
  return false;
}


std::string BodyHTML(std::string_view body) {
  std::string escaped = EscapeHTML(body);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\r') {
      out += "<br/>";
      if (i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
    } else if (escaped[i] == '\n') {
      out += "<br/>";
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

std::string MetaRow(const std::map<std::string, std::string>& meta) {
  if (meta.empty()) return "";
  std::vector<std::string_view> keys;
  for (auto key : kFirstKeys)
    if (meta.contains(std::string(key))) keys.push_back(key);
  for (const auto& [key, value] : meta) {
    bool fixed = false;
    for (auto first : kFirstKeys) fixed = fixed || key == first;
    if (!fixed) keys.push_back(key);
  }
  std::string out(kMetaOpen);
  for (auto key : keys) {
    const std::string& value = meta.at(std::string(key));
    if (value.empty()) continue;
    out += "<br/>" + EscapeHTML(key) + ": " + EscapeHTML(value);
  }
  out += kMetaClose;
  return out;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string WrapHTMLCard(std::string_view subject, std::string_view body,
                         const std::map<std::string, std::string>& meta) {
  if (LooksLikeHTML(body)) return std::string(body);
  const std::pair<std::string_view, std::string> fills[] = {
      {"{{SUBJECT}}", EscapeHTML(subject)},
      {"{{BODY}}", BodyHTML(body)},
      {"{{META}}", MetaRow(meta)},
      {"{{SENT_AT}}", text::FormatLocalDateTime(text::Now())},
  };
  // One pass: inserted text is never searched again.
  std::string out;
  out.reserve(kCard.size() + body.size() * 2);
  for (size_t i = 0; i < kCard.size();) {
    bool filled = false;
    if (kCard[i] == '{') {
      for (const auto& [name, value] : fills) {
        if (kCard.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out.push_back(kCard[i++]);
  }
  return out;
}

}  // namespace vantri::mailer
