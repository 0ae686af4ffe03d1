// The hash chain of the audit tables: the canonical payload of a row and
// the link from the row before it. Both are a stored format; the chain
// verifier recomputes them from stored rows.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/model/audit.h"

namespace vantri::audit {

// One compact JSON object with the members action_details, event_type,
// ref_id, ref_type, result, step_type, timestamp (UTC, milliseconds,
// truncated) and user_id, every value a string (NULL as "").
std::string hashPayload(const model::AuditLog& rec);

// SHA-256 over prev_hash, one zero byte and the payload, as 64 lower-case
// hexadecimal digits.
std::string ComputeHash(std::string_view prev_hash, const model::AuditLog& rec);
// The same link over the JSON encoding of any other value.
std::string ComputeHash(std::string_view prev_hash, const Json& value);

}  // namespace vantri::audit
