/*
 * Turns an SQL template into a statement with placeholders and the values that belong to them.
 * bindSQLTemplate renders the template with a printer that sets each value aside and leaves one
 * NUL byte in its place. bindRenderedSQL then scans the result once from left to right and decides
 * by the SQL syntax around each NUL how its value is bound, or refuses it. Values and marks are
 * paired by order alone, so the scan must take one value for each mark it passes.
 */
#include "products/ostrel/workflow/sql_template.h"

#include "platform/text/template.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {

namespace {

// bindSQLTemplate refuses a template that already contains this byte, since it would be taken for
// a value and shift the pairing of those after it.
constexpr char kMark = '\0';

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// What a value prints as inside a literal, as plain rendering prints it.
std::string printed(const Json& v) { return v.is_null() ? std::string("<no value>") : tmpl::DefaultText(v); }

// The value bound for one action.
Json bound(const Json& v) {
  if (v.is_null() || v.is_boolean() || v.is_string() || v.is_number() || json::IsExactNumber(v)) return v;
  return tmpl::DefaultText(v);
}

// The end of a quoted part that starts at i (s[i] is the opening mark), a
// doubled closing mark standing for itself; s.size() when it never closes.
size_t quotedEnd(std::string_view s, size_t i, char close) {
  // For 'it''s' with i = 0, the marks at 3 and 4 are a pair and are skipped, and the result is 6.
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // A bracket ends at its first ']' even when another follows. In a[b[1]] the part opened at 1
    // ends at 5 and the last ']' is ordinary text; treating the two as a pair would run the part
    // on to the end.
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j;
  }
  return s.size();
}

// The length of a PostgreSQL dollar-quote tag ("$$", "$t$") at i, or 0.
size_t dollarTag(std::string_view s, size_t i) {
  // A dollar sign after an identifier character belongs to that name, as in a$b$.
  if (i > 0 && identChar(s[i - 1])) return 0;
  size_t j = i + 1;
  // A digit cannot start a tag; $1 is a numbered parameter.
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return 0;
  while (j < s.size() && identChar(s[j]) && s[j] != '$') ++j;
  // For "$t$" at 0, j stops at 2 and the length is 3; for "$$" it is 2.
  return j < s.size() && s[j] == '$' ? j - i + 1 : 0;
}

bool hasMark(std::string_view part) { return part.find(kMark) != std::string_view::npos; }

}  // namespace

// Each branch moves i past what it consumed. The sql and text outputs grow together and differ
// only where a value stands.
Result<BoundSQL> bindRenderedSQL(std::string_view s, const std::vector<Json>& values) {
  BoundSQL out;
  size_t next = 0;  // the next value
  size_t own_marks = 0;
  // Once the values run out, further marks get null.
  auto take = [&]() -> const Json& {
    static const Json none;
    return next < values.size() ? values[next++] : none;
  };
  auto verbatim = [&](std::string_view part) {
    out.sql += part;
    out.text += part;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const char d = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == kMark) {
      const Json& v = take();
      out.sql += '?';
      out.params.push_back(bound(v));
      out.text += printed(v);
      ++i;
    } else if (c == '\'') {
      const size_t end = quotedEnd(s, i, '\'');
      const std::string_view part = s.substr(i, std::min(end + 1, s.size()) - i);
      if (!hasMark(part)) {
        verbatim(part);
      } else {
        if (end == s.size()) return Fail(NewError("SQL 模板的引号未闭合，模板变量位置无法确定"));
        // The literal is replaced as a whole, so a prefix would be left standing before the
        // placeholder, as in E?.
        if (i > 0 && identChar(s[i - 1]))
          return Fail(NewError("SQL 模板中带前缀的字符串（如 E'...'、N'...'）内不能使用模板变量"));
        // Where a backslash escapes the next character, \' does not end the literal; elsewhere it
        // does.
        if (part.find('\\') != std::string_view::npos)
          return Fail(NewError("SQL 模板中含反斜杠的字符串内不能使用模板变量（各数据库读法不同）"));
        // The literal's text with the values in place, bound as one text.
        std::string lit, shown;
        // The loop covers the text between the outer quotes. For 'a''X' with X a mark whose value
        // prints as 5, lit becomes a'5 and shown becomes a''5.
        for (size_t j = 1; j + 1 < part.size(); ++j) {
          if (part[j] == kMark) {
            const std::string p = printed(take());
            lit += p;
            shown += p;
          } else {
            // A quote inside the body is the first of a pair, since quotedEnd would have stopped
            // at a single one, so skipping ahead stays within the body.
            if (part[j] == '\'') ++j;  // '' stands for '
            lit += part[j];
            shown += part[j];
            if (part[j] == '\'') shown += '\'';
          }
        }
        out.sql += '?';
        out.params.push_back(std::move(lit));
        out.text += "'" + shown + "'";
      }
      i += part.size();
    } else if (c == '"' || c == '`' || c == '[') {
      const size_t end = quotedEnd(s, i, c == '[' ? ']' : c);
      const std::string_view part = s.substr(i, std::min(end + 1, s.size()) - i);
      // A placeholder can stand for a value but not for a name.
      if (hasMark(part)) return Fail(NewError("SQL 模板中带引号的标识符内不能使用模板变量"));
      verbatim(part);
      i += part.size();
    } else if ((c == '-' && d == '-') || c == '#' || (c == '/' && d == '*')) {
      size_t end = c == '/' ? s.find("*/", i + 2) : s.find('\n', i);
      end = end == std::string_view::npos ? s.size() : end + (c == '/' ? 2 : 0);
      const std::string_view part = s.substr(i, end - i);
      if (hasMark(part)) return Fail(NewError("SQL 模板的注释内不能使用模板变量"));
      verbatim(part);
      i = end;
    } else if (c == '$' && dollarTag(s, i) > 0) {
      const size_t n = dollarTag(s, i);
      const std::string_view tag = s.substr(i, n);
      // Searching from i + n keeps the opening tag from matching itself: for $t$a$t$ the closing
      // tag is found at 4 and end becomes 7.
      size_t end = s.find(tag, i + n);
      end = end == std::string_view::npos ? s.size() : end + n;
      const std::string_view part = s.substr(i, end - i);
      if (hasMark(part)) return Fail(NewError("SQL 模板的美元符号引用文本内不能使用模板变量"));
      verbatim(part);
      i = end;
    } else {
      // Only a ? in plain statement text is counted; those in quotes and comments were copied by
      // the branches above.
      if (c == '?') ++own_marks;
      out.sql += c;
      out.text += c;
      ++i;
    }
  }
  // Placeholders are filled by position, so an author's ? would take a value meant for another.
  // Without bound values it stays as written.
  if (own_marks > 0 && !out.params.empty())
    return Fail(NewError("SQL 模板中不能直接书写 ? 占位符（模板变量已按参数绑定）"));
  return out;
}

Result<BoundSQL> bindSQLTemplate(std::string_view tmpl_text, const NodeInput& input) {
  if (tmpl_text.find(kMark) != std::string_view::npos) return Fail(NewError("SQL 模板含有 NUL 字符"));
  std::vector<Json> values;
  if (tmpl_text.find("{{") != std::string_view::npos) {
    Json scratch;
    auto rendered = renderTemplateForRun(tmpl_text, templateDataFor(input, scratch), input,
                                         [&](const Json& v) -> Result<std::string> {
                                           values.push_back(v);
                                           return std::string(1, kMark);
                                         });
    // A template that does not render is used as written.
    if (rendered) return bindRenderedSQL(*rendered, values);
    // A failed rendering may have collected some values already, and the raw template has no marks
    // to pair them with.
    values.clear();
  }
  return bindRenderedSQL(tmpl_text, values);
}

}  // namespace vantri::ostrel::workflow
