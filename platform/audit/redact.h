// Masking of secrets in audited request bodies, queries and texts.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace vantri::audit {

// Whether a member or parameter name names a secret, in any letter case:
// it holds secret, password, passwd, pwd, token, api_key, apikey,
// authorization, signature, plaintext, private_key, passphrase, credential,
// cookie, kubeconfig or mfa_code, or has key, pass, auth, pin or otp as a
// word (key, ssh_key, secretKey, db_pass, basic_auth, card_pin).
bool IsSecretName(std::string_view name);
// Replaces the values of secret names by `mask` at every depth, inside JSON
// texts and the "name: value" lines of YAML texts carried as strings too.
// True when anything changed.
bool MaskSecretMembers(Json& doc, std::string_view mask = "***");
// Replaces secrets recognised by their shape in the string values of doc,
// at every depth, whatever their member's name: the password of a URL
// ("user:****@"), the values of secret query parameters and of
// "password=..." settings in a connection text, private key blocks, bearer
// tokens, JSON web tokens and long random keys. True when anything changed.
bool MaskSecretValues(Json& doc, std::string_view mask = "***");
// The text with the secrets of MaskSecretValues masked.
std::string MaskSecretShapes(std::string_view text, std::string_view mask = "***");
// An update that sends a masked value back keeps the stored one: each
// string of `incoming` that equals `mask` where `stored` holds a value at
// the same place (member names and list positions) takes that value.
void KeepMaskedValues(Json& incoming, const Json& stored, std::string_view mask = "****");
// Values of sensitive JSON members (by the pattern of their quoted names)
// and bearer tokens become "***"; the result is cut to 2048 bytes (at a
// code-point boundary) plus "...[truncated]".
std::string RedactText(std::string_view text);
// The query with the values of secret parameter names as "***".
std::string RedactQuery(std::string_view raw_query);
// The body read as JSON with the values of secret names as "***" at every
// depth (MaskSecretMembers) and secrets masked by their shape
// (MaskSecretValues),
// written compactly and cut as RedactText cuts; a body that is not JSON is
// kept as its length only.
std::string RedactBody(std::string_view body);
// What is kept of a body that is not kept: its length only.
std::string BodyLengthOnly(size_t bytes);

}  // namespace vantri::audit
