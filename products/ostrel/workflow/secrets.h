// Secrets inside a stored workflow: the header values of call_api nodes and
// the global variables marked secret, written {"secret": true, "value": "..."}.
// Both are stored sealed with crypto::EncryptSecret under the master key and
// answered as "****" to every caller; a change that sends "****" back keeps
// the stored value. A run opens them; a value that does not decrypt is
// never sent.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/ostrel/workflow/definition.h"

namespace vantri::ostrel::workflow {

// The text written for a stored or shown secret.
inline constexpr const char* kMaskedSecret = "****";

// Whether a global variable's value is a secret one: an object of exactly
// "secret" (true) and "value" (a text).
bool IsSecretVariable(const Json& value);

// The workflow document to store: every text header value of a call_api
// node sealed; "****" takes the sealed value stored for the same node id
// and header name in `stored` (the stored document's text) when that node
// had the same "url", and is left out otherwise: a kept secret never
// follows a changed address.
Result<Json> SealHeaders(const Json& definition, const std::string& stored, std::span<const uint8_t> key);
// The global variables to store: each secret variable's value sealed;
// "****" keeps the stored secret of that name when `keep` (left out when
// there is none, or not `keep`).
Result<Json> SealGlobals(const Json& globals, const std::string& stored, std::span<const uint8_t> key,
                         bool keep = true);
// Whether the document sends to an address the stored one (its text) does
// not: a call_api node's "url", or a send_notification node's "channel"
// and "recipients", unlike those of the stored node of the same id and type
// (a new one included). Kept secret variables then go unless sent again.
bool SendsElsewhere(const Json& definition, const std::string& stored);
// The stored global variables text without its secret variables.
std::string DropSecretGlobals(const std::string& stored);
// Whether new global variables can move an address of the document: a
// variable that is no secret changed, came or went while a call_api
// "url" of the document is a template, or a secret one that such a "url"
// can read was sent with a new value or left out. Kept secrets then go
// unless sent again.
bool GlobalsMoveAddresses(const Json& globals, const std::string& stored_globals, const Json& definition);
// Whether the document adds or changes a node (against the stored node of
// the same id: its type or settings, header values aside) with a setting
// that can read a secret: a template or "$." reference that reads a secret
// variable of the stored ones, the globals whole, a node's output (an echo
// can carry a header value) or what could reach them. When the change is
// not the creator's, the stored secrets then go unless sent again.
bool ReadsSecretsAnew(const Json& definition, const std::string& stored, const std::string& stored_globals);
// Whether new global variables change what a node that can read a secret
// (as ReadsSecretsAnew judges it) renders: a variable that is no secret
// changed, came or went, or a secret one was sent with a new value, while
// a node of the document can read a secret.
bool GlobalsReachSecretReaders(const Json& globals, const std::string& stored_globals, const Json& definition);
// A stored document text with each call_api header value of the earlier
// object form ({"secret": true, "value": "..."}, kept as written then)
// sealed as its text; the text unchanged when there is none.
Result<std::string> SealLegacyHeaders(const std::string& stored, std::span<const uint8_t> key);
// The text of a stored secret: a sealed text opened, or the object form's
// text (opened when sealed); none when it does not decrypt or is neither.
std::optional<std::string> OpenStoredSecret(const Json& stored, std::span<const uint8_t> key);

// The sealed values of a stored document text (its call_api header
// values) and of a stored global variables text (its secret variables).
std::set<std::string> SealedValues(const std::string& definition, const std::string& globals);
// The stored document text without the sealed headers of its call_api
// nodes; with `templated_only`, of those whose "url" is a template.
std::string DropHeaders(const std::string& stored, bool templated_only);

// A node configuration, a document text and a global variables text as
// they are answered: sealed values shown as "****".
Json MaskNodeConfig(const std::string& type, const Json& config);
std::string MaskDefinitionText(const std::string& text);
std::string MaskGlobalsText(const std::string& text);

// For a run: header values opened in place (one that does not decrypt is
// dropped; a value not in the sealed form predates sealing and stays as
// written, the object form as its text), and the global variables with each secret one as its text
// (dropped when it does not decrypt).
void OpenHeaders(WorkflowSpec& spec, std::span<const uint8_t> key);
Json OpenGlobals(const Json& globals, std::span<const uint8_t> key);

// Whether an opened header value counts as a secret: any but those of the
// content headers (Content-Type, Accept, ...) and those shorter than 4
// bytes.
bool IsSecretHeader(std::string_view name, std::string_view value);
// The opened secret texts of a run: the secret header values of an opened
// document and the secret variables among the stored global variables
// (opened here).
std::vector<std::string> OpenedSecrets(const WorkflowSpec& opened, const Json& stored_globals,
                                       std::span<const uint8_t> key);
// The text, or every text inside the value, with each secret written as
// "****", in every form an answer can carry it (confine::Redact: as
// written, quoted, JSON-escaped, URL-encoded): what a run records and
// answers, since an error or an output can hold a rendered address,
// subject, body or a service's echo.
std::string Redact(std::string text, const std::vector<std::string>& secrets);
void Redact(Json& value, const std::vector<std::string>& secrets);

}  // namespace vantri::ostrel::workflow
