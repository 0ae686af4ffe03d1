// The secret values a program holds (its signing key and the keys derived
// from it, database passwords, stored secrets it hands to a command), kept
// process-wide so that what commands print passes through one redaction
// before it is stored or answered. A value is caught as written and in the
// escaped forms an answer can carry it: backslash escapes of quoted texts
// and JSON (\" \\ \/ \n \xHH \uHHHH with surrogate pairs, \UHHHHHHHH, each
// escape behind up to 8 backslashes for texts quoted again) and URL
// encoding (%HH, %25HH, + for a blank) and HTML character references
// (&amp; &lt; &gt; &quot; &apos; &sol; &#NN; &#xHH;), mixed in any way;
// and so is its reading one byte per character (each byte taken as the
// code point of the same number, as an ISO-8859-1 reader echoes it), raw
// in UTF-8 or in any of those forms.
//
//   confine::AddSecret(cfg.Security.SecretKey);
//   out.Error = confine::Redact(text);
//   confine::RedactingStream s([&](std::string_view part) { write(part); });
//   s.Write(chunk); ...; s.Flush();
#pragma once

#include <functional>
#include <vector>

#include "platform/ctx/context.h"
#include <span>
#include <string>
#include <string_view>

namespace vantri::confine {

// Every value that looks like a secret is replaced by this.
inline constexpr std::string_view kRedacted = "****";
// Values shorter than this are not kept (they would hide ordinary text).
inline constexpr size_t kMinSecretBytes = 4;

// Adds a value (and its hex and base64 forms when `binary`).
void AddSecret(std::string_view value, bool binary = false);
// Tests only: forgets every value.
void ClearSecretsForTest();

// The text with every kept value replaced by kRedacted.
std::string Redact(std::string_view text);

// The same for the given values alone (those shorter than kMinSecretBytes
// are skipped): the secrets of one run or one record.
std::string Redact(std::string_view text, std::span<const std::string> values);
// Whether the text holds one of the values in any form Redact catches.
bool Holds(std::string_view text, std::span<const std::string> values);
// The most text any form of one of the values takes (its byte reading
// included): a text cut anywhere keeps a part of a value only within that
// many bytes of the cut. RedactingStream keeps as much less one byte.
size_t LongestForm(std::span<const std::string> values);

// The context handed to work done for a record that holds secrets (a
// workflow run's notifiers, the mailer): it carries those values, which
// RedactFor masks in what that work logs. The work itself uses the clear
// text.
ctx::Context WithSecrets(const ctx::Context& c, std::vector<std::string> values);
// The text with the values a WithSecrets context carries masked as Redact
// masks them; unchanged under any other context.
std::string RedactFor(const ctx::Context& c, std::string text);

// Redacts text that arrives in parts: a value cut between two parts is
// still caught. What is safe to pass on goes to `out`; Flush passes the
// rest.
class RedactingStream {
 public:
  explicit RedactingStream(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void Write(std::string_view part);
  void Flush();

 private:
  std::function<void(std::string_view)> out_;
  std::string pending_;  // text not yet judged
  size_t masked_ = 0;    // its first bytes, inside a mask already passed on
};

}  // namespace vantri::confine
