/*
 * Checks coded errors through their text, fields, chain lookups and JSON form. Pointers are
 * compared where identity matters, as with aliases, kept causes and errors handed back unchanged.
 * Case tables cover a selection of the predefined values and the constructors that have a fallback
 * detail.
 */
#include "platform/ierr/ierr.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace vantri::ierr {
namespace {

TEST(QuendelError, TextWithAndWithoutCause) {
  EXPECT_EQ(ErrNotFound->Error(), "NOT_FOUND: Resource not found");
  auto e = New(ErrAuthentication, "Invalid token", NewError("signature is invalid"));
  EXPECT_EQ(e->Error(), "AUTH_ERROR: Invalid token (caused by: signature is invalid)");
  // New() keeps an empty detail, so the text ends right after the colon and space.
  EXPECT_EQ(New(ErrGeneric, "")->Error(), "GENERIC_ERROR: ");
}

TEST(QuendelError, AliasesAreTheSameRecord) {
  // The aliases are references, so both names lead to one node and the addresses agree.
  EXPECT_EQ(ErrUnauthorized.get(), ErrAuthentication.get());
  EXPECT_EQ(ErrInternalServer.get(), ErrGeneric.get());
  EXPECT_TRUE(Is(ErrUnauthorized, ErrAuthentication));
}

TEST(QuendelError, StatusesOfTheTable) {
  struct Case {
    const QErr& e;
    const char* code;
    int status;
  } cases[] = {
      {ErrSQLExecution, "SQL_EXECUTION_ERROR", 400},  {ErrValidation, "VALIDATION_ERROR", 422},
      {ErrNLQColumnNotExist, "NLQ_COLUMN_NOT_EXIST", 422}, {ErrNLQTableNotExist, "NLQ_TABLE_NOT_EXIST", 422},
      {ErrAnalysisPlan, "ANALYSIS_PLAN_ERROR", 500},  {ErrBundleInvalid, "BUNDLE_INVALID", 400},
      {ErrVerifySignerNotTrusted, "VERIFY_SIGNER_NOT_TRUSTED", 403}, {ErrExternalAPI, "EXTERNAL_API_ERROR", 502},
      {ErrRateLimitExceeded, "RATE_LIMIT_EXCEEDED", 429}, {ErrMFACodeInvalid, "MFA_INVALID", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->Code, c.code);
    EXPECT_EQ(c.e->Status, c.status) << c.code;
  }
}

TEST(QuendelError, CodedConstructors) {
  struct Case {
    QErr (*make)(std::string, std::initializer_list<vantri::Error>);
    std::string fallback, code;
    int status;
  } cases[] = {
      {NewInvalidRequestError, "Invalid request", "INVALID_REQUEST", 400},
      {NewNotFoundError, "Resource not found", "NOT_FOUND", 404},
      {NewInternalServerError, "Internal server error", "INTERNAL_SERVER_ERROR", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Default arguments are not available through a function pointer, so the empty cause list is
    // passed explicitly.
    auto e = c.make("", {});
    EXPECT_EQ(e->Detail, c.fallback);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Unwrap(), nullptr);
    auto first = NewError("first");
    auto second = NewError("second");
    auto w = c.make("bad", {first, second});
    EXPECT_EQ(w->Detail, "bad");
    EXPECT_EQ(w->Cause, first);
    EXPECT_TRUE(Is(w, first));
    EXPECT_FALSE(Is(w, second));
  }
}

TEST(QuendelError, NameSentIDReplacesAWrappedNegativeID) {
  // -1 converts modulo 2^64 to 18446744073709551615, which lies above INT64_MAX and so gets past
  // the range test.
  const uint64_t wrapped = static_cast<uint64_t>(int64_t{-1});
  auto cause = NewError("c");
  auto e = New(ErrNotFound, "item " + std::to_string(wrapped) + " not found", cause);
  auto named = AsQuendel(NameSentID(e, "-1", wrapped));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Detail, "item -1 not found");
  EXPECT_EQ(named->Code, "NOT_FOUND");
  EXPECT_EQ(named->Status, 404);
  EXPECT_EQ(named->Cause, cause);
  // Ids within the signed range, and errors that are no QuendelError, stay.
  auto five = New(ErrNotFound, "item 5 not found");
  // 5 is not above INT64_MAX, so the same pointer comes back and "+5" is not used.
  EXPECT_EQ(NameSentID(five, "+5", 5), five);
  auto plain = NewError("x 18446744073709551615");
  // The text holds the wrapped number, yet a plain text node fails the cast and is returned as it
  // is.
  EXPECT_EQ(NameSentID(plain, "-1", wrapped), plain);
}

TEST(QuendelError, FoundThroughWrappingChains) {
  auto root = NewError("disk full");
  auto q = New(ErrDatabaseConnection, "db down", root);
  auto outer = Wrap("failed to get user by ID: ", q);
  // Wrap() takes the cause's whole text, so the code and the nested cause both follow the prefix.
  EXPECT_EQ(outer->Error(), "failed to get user by ID: DB_CONN_ERROR: db down (caused by: disk full)");
  auto found = AsQuendel(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "DB_CONN_ERROR");
  EXPECT_TRUE(Is(outer, root));
  EXPECT_TRUE(HasCode(outer, "DB_CONN_ERROR"));
  // root is a text node with no cause, so the walk ends without a match.
  EXPECT_FALSE(AsQuendel(root));
}

TEST(QuendelError, JsonNeverCarriesTheCause) {
  auto e = New(ErrNotFound, "no user", NewError("secret cause"));
  // Comparing the whole string also fixes the key order and shows that no further member is
  // written.
  EXPECT_EQ(json::Write(ToJson(*e)), R"({"detail":"no user","code":"NOT_FOUND","status":404})");
}

}  // namespace
}  // namespace vantri::ierr
