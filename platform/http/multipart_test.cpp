/*
 * Runs the multipart parser on one well-formed body with a value and a file, then on bodies that
 * each break off at a different check. The second test compares the exact error texts, so
 * rewording an error in the parser means changing the table here.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

TEST(MultipartTest, ParsesValuesAndFiles) {
  std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
      "sales\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n"
      "x,y\r\n1,2\r\n"
      "--XyZ--\r\n";
  auto form = ParseMultipartForm("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form) << ErrorText(form.error());
  EXPECT_EQ(form->Value("name"), "sales");
  const FormFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "a \"b\".csv");
  EXPECT_EQ(f->content_type, "text/csv");
  // The line break between the two rows is data; the one before the closing delimiter is not.
  EXPECT_EQ(f->data, "x,y\r\n1,2");
  // A plain value is not found as a file, although the field name exists.
  EXPECT_EQ(form->File("name"), nullptr);
}

TEST(MultipartTest, RefusesMalformedBodies) {
  struct Case {
    std::string content_type, body, error;
  };
  // Each entry passes the checks before the one it names: the body "nothing", for example, comes
  // with a valid quoted boundary, so the search for the delimiter is what fails.
  std::vector<Case> cases = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "--a\r\n", "missing multipart boundary"},
      {"multipart/form-data; boundary=\"a\"", "nothing", "multipart: boundary not found"},
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; name=x\r\n\r\nno end",
       "multipart: unexpected end of body"},
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data", "multipart: unterminated part headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto form = ParseMultipartForm(c.content_type, c.body);
    ASSERT_FALSE(form);
    EXPECT_EQ(ErrorText(form.error()), c.error);
  }
}

}  // namespace
}  // namespace vantri::http
