// The roles brennic's access policies name, recorded in the database's
// guarded role names (repository::RecordListedGuardedRoleNames) so that the role
// routes of the other programs on the database leave them to the suite
// administrator: taking such a role away lifts a deny here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/log/log.h"
#include "products/brennic/abac/abac.h"

namespace vantri::brennic::server {

// The role conditions of the policies (the subject's "role": a text or a
// list of texts), disabled policies included.
std::vector<std::string> PolicyRoleNames(const std::vector<abac::AccessPolicy>& policies);
// Records the role names of the policies stored now in db, read in the
// record's transaction under the lock that every instance's record of them
// takes (repository::RecordListedGuardedRoleNames).
Status RecordPolicyRoleNames(const ctx::Context& c, const db::Database& db);
// svc, with the names recorded again after every policy change.
std::shared_ptr<abac::AccessControlService> RecordingPolicyRoles(std::shared_ptr<abac::AccessControlService> svc,
                                                                 db::Database db);

}  // namespace vantri::brennic::server
