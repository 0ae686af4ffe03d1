// Typed access to the shared platform tables. Each repository holds the
// process's database handle and nothing else; every statement runs under
// the caller's context.
#pragma once

#include "platform/repository/catalog_repository.h"
#include "platform/repository/cls_policy_repository.h"
#include "platform/repository/key.h"
#include "platform/repository/llm_gateway_repository.h"
#include "platform/repository/nlq_query_log_repository.h"
#include "platform/repository/permission_catalog_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
