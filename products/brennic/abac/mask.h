// Masking of personal data in property maps: a value is masked only when
// its key names a known kind (identity, mobile, e-mail, bank account) and
// the text has that kind's shape.
//
//   Json shown = abac::MaskMap(node.Properties, {});   // default field list
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace vantri::brennic::abac {

// The 19 built-in sensitive field names.
const std::vector<std::string>& DefaultSensitiveFields();

// The value masked when `field` (trimmed, lower-cased) is one of the 19
// names and the value is a text of its kind's shape; else unchanged.
Json MaskValue(std::string_view field, const Json& value);

// A copy of attrs with the values of keys in the sensitive set masked (the
// set: `sensitive_fields` trimmed and lower-cased, or the defaults when
// empty). An absent (null) or empty map comes back as it is.
Json MaskMap(const Json& attrs, const std::vector<std::string>& sensitive_fields);
// MaskMap on attrs itself: only the masked values change.
void MaskInPlace(Json& attrs, const std::vector<std::string>& sensitive_fields);

// The text value of member `field` of a property map as MaskInPlace with
// the default list leaves it: true, with `masked` set, when it masks it.
bool MaskedDefault(std::string_view field, const std::string& value, std::string& masked);

// A stored properties document (JSON text) as its readers see it: the
// default sensitive fields of the top-level object masked, numbers kept as
// written; a text that is not an object, or holds nothing to mask, comes
// back as it is.
std::string MaskDocumentText(std::string_view doc);

// True when MaskMap with `sensitive_fields` masks the values of key
// `field` that have its kind's shape.
bool IsMaskedField(std::string_view field, const std::vector<std::string>& sensitive_fields);

std::string maskKeepEdges(std::string_view s, size_t head, size_t tail);
std::string maskEmail(std::string_view s);

}  // namespace vantri::brennic::abac
