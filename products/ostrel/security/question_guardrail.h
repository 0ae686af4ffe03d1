// The guardrail settings of one question: read at its first check and used
// by its later ones (the retrieved texts of a question are checked one by
// one).
//
//   const ctx::Context q = security::WithQuestionGuardrail(c);
//   svc->CheckRetrievedText(q, table_text);  // reads the settings
//   svc->CheckRetrievedText(q, full_schema); // uses them again
//
// A context that already holds a question's settings keeps them, so the
// request's input check and its question read them once.
#pragma once

#include "platform/ctx/context.h"

namespace vantri::ostrel::security {

ctx::Context WithQuestionGuardrail(const ctx::Context& c);

}  // namespace vantri::ostrel::security
