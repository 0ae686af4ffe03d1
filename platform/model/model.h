// The persistent records: one plain struct per table with its description
// (DescribeTable, found by db::TableOf<T>()). The platform tables shared by
// every product, then the AI product's own (ai.h).
#pragma once

#include "platform/model/ai.h"
#include "platform/model/audit.h"
#include "platform/model/catalog.h"
#include "platform/model/identity.h"
#include "platform/model/llm.h"
