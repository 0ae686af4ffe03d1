// SQL templates whose values are bound: the author's text gives the
// statement, every printed value of the template becomes a bound value.
//
//   VT_TRY(auto bound, bindSQLTemplate("SELECT * FROM t WHERE id = {{.trigger.id}}", input));
//   bound.sql     "SELECT * FROM t WHERE id = ?"
//   bound.params  [the trigger's id]
//
// An action outside quotes is one "?" bound to its value (exact numbers as
// numbers, booleans, texts; null or a missing key binds NULL; lists and maps
// their printed text). A single-quoted literal holding actions is one "?" bound
// to the literal's text with the values' printed text in place. An action
// inside a quoted name, a comment or a dollar-quoted text is refused, as is
// a "?" of the author's beside bound values. Control actions only choose
// among the author's text. A template that does not render is the text as
// written, without values.
#pragma once

#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

struct BoundSQL {
  std::string sql;               // the statement, a "?" for each value
  Json params = Json::array();   // the values, in placeholder order
  std::string text;              // the statement as plain rendering prints it
};

Result<BoundSQL> bindSQLTemplate(std::string_view tmpl_text, const NodeInput& input);

// The statement of a rendered text holding a '\0' for each printed value
// (values in order), as bindSQLTemplate reads it.
Result<BoundSQL> bindRenderedSQL(std::string_view rendered, const std::vector<Json>& values);

}  // namespace vantri::ostrel::workflow
