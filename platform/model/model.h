// The persistent records of the platform: one plain struct per table with
// its description (DescribeTable, found by db::TableOf<T>()).
#pragma once

#include "platform/model/audit.h"
#include "platform/model/catalog.h"
#include "platform/model/identity.h"
#include "platform/model/llm.h"
