#include "platform/rbac/vocabulary.h"

#include "platform/text/fold.h"
#include "platform/text/text.h"

namespace vantri::rbac {

bool HoldsWildcard(std::string_view permission) {
  if (permission.find('*') != std::string_view::npos) return true;
  return text::FoldForComparison(text::TrimUnicodeSpace(permission)).find('*') != std::string::npos;
}

bool GrantableWithoutAdministrator(std::string_view permission, const Vocabulary& vocabulary) {
  return !HoldsWildcard(permission) && vocabulary.contains(permission);
}

bool AllGrantableWithoutAdministrator(const std::vector<std::string>& permissions, const Vocabulary& vocabulary) {
  for (const std::string& p : permissions)
    if (!GrantableWithoutAdministrator(p, vocabulary)) return false;
  return true;
}

}  // namespace vantri::rbac
