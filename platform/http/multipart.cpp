/*
 * Splits a multipart/form-data body into plain values and files held in memory. The parser takes
 * the boundary from the content type and walks the body from delimiter to delimiter; in each part
 * the disposition parameters decide where the data goes. Data is copied, so the form does not
 * depend on the body afterwards. An error returns no partial form.
 */
#include "platform/http/multipart.h"

#include "platform/text/text.h"

namespace vantri::http {

namespace {

// The value of `key` in a header parameter list such as
// `form-data; name="file"; filename="a.csv"`; quotes and \-escapes removed.
std::string ParamValue(std::string_view header, std::string_view key) {
  const size_t n = header.size();
  // The leading value, such as form-data, is skipped; a header without a semicolon has no
  // parameters and yields an empty string.
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < n) {
    ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return {};
    std::string_view name = text::TrimSpace(header.substr(i, eq - i));
    i = eq + 1;
    while (i < n && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    if (i < n && header[i] == '"') {
      for (++i; i < n && header[i] != '"'; ++i) {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (header[i] == '\\' && i + 1 < n) ++i;
        value += header[i];
      }
      ++i;
    } else {
      size_t end = header.find(';', i);
      value = std::string(text::TrimSpace(header.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    if (text::EqualFold(name, key)) return value;
    // After a quoted value the search starts behind the closing quote, so the semicolon in
    // filename="a;b.csv" does not end the parameter.
    i = i < n ? header.find(';', i) : std::string_view::npos;
  }
  return {};
}

}  // namespace

std::string Form::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return {};
}

const FormFile* Form::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

Result<Form> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  std::string_view media = text::TrimSpace(content_type.substr(0, content_type.find(';')));
  if (!text::EqualFold(media, "multipart/form-data")) {
    return Fail(NewError("request Content-Type isn't multipart/form-data"));
  }
  std::string boundary = ParamValue(content_type, "boundary");
  if (boundary.empty()) return Fail(NewError("missing multipart boundary"));
  const std::string delim = "--" + boundary;

  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Fail(NewError("multipart: boundary not found"));
  Form form;
  while (true) {
    // On each pass pos stands on the first dash of a delimiter.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Skip transport padding and the line break after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Fail(NewError("multipart: malformed delimiter line"));
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Fail(NewError("multipart: unterminated part headers"));
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and kept out of the data: "sales\r\n--XyZ" gives "sales", while line breaks further inside
    // stay.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return Fail(NewError("multipart: unexpected end of body"));
    std::string_view data = body.substr(data_start, next - data_start);

    std::string disposition, type;
    for (const auto& line : text::Split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view name = text::TrimSpace(std::string_view(line).substr(0, colon));
      std::string_view value = text::TrimSpace(std::string_view(line).substr(colon + 1));
      if (text::EqualFold(name, "Content-Disposition")) disposition = value;
      if (text::EqualFold(name, "Content-Type")) type = value;
    }
    std::string field = ParamValue(disposition, "name");
    std::string filename = ParamValue(disposition, "filename");
    // A part without a field name is dropped without an error. An empty file name counts as none,
    // so filename="" makes the part a plain value.
    if (!field.empty()) {
      if (!filename.empty()) {
        form.files.push_back(
            {field, std::move(filename), type.empty() ? "application/octet-stream" : type, std::string(data)});
      } else {
        form.values.emplace_back(field, std::string(data));
      }
    }
    // Skips the line break only, which leaves pos on the dashes of the next delimiter as the loop
    // expects.
    pos = next + 2;
  }
}

}  // namespace vantri::http
