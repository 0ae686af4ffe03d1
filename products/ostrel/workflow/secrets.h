// Secrets inside a stored workflow: the header values of call_api nodes and
// the global variables marked secret, written {"secret": true, "value": "..."}.
// Both are stored sealed with crypto::EncryptSecret under the master key and
// answered as "****" to every caller; a change that sends "****" back keeps
// the stored value. A run opens them; a value that does not decrypt is
// never sent.
#pragma once

#include <span>
#include <string>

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
// and header name in `stored` (the stored document's text), and is left
// out when there is none.
Result<Json> SealHeaders(const Json& definition, const std::string& stored, std::span<const uint8_t> key);
// The global variables to store: each secret variable's value sealed;
// "****" keeps the stored secret of that name (left out when there is none).
Result<Json> SealGlobals(const Json& globals, const std::string& stored, std::span<const uint8_t> key);

// A node configuration, a document text and a global variables text as
// they are answered: sealed values shown as "****".
Json MaskNodeConfig(const std::string& type, const Json& config);
std::string MaskDefinitionText(const std::string& text);
std::string MaskGlobalsText(const std::string& text);

// For a run: header values opened in place (one that does not decrypt is
// dropped; a value not in the sealed form predates sealing and stays as
// written), and the global variables with each secret one as its text
// (dropped when it does not decrypt).
void OpenHeaders(WorkflowSpec& spec, std::span<const uint8_t> key);
Json OpenGlobals(const Json& globals, std::span<const uint8_t> key);

}  // namespace vantri::ostrel::workflow
