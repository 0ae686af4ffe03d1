// Collaboration through the real brennic program: roles and the task
// workflow, @mentions that reach members only, and what a non-member sees.
#include <gtest/gtest.h>

#include <map>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

// Starts a fresh brennic program for each test and drives its collaboration routes over HTTP as
// four users with different standing in one project. SetUp registers the users, keeps their tokens
// and ids by name, and leaves the project's path in a shared member that the tests extend.
// Requests go through As, which picks the caller's token, so one test can switch between users
// line by line. The tests then compare what each user is answered: the refusals, the stored result
// and the notifications that other users' actions caused.
class BrennicCollabE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    for (const char* name : {"ana", "bo", "cy", "dee"}) {
      auto reg = p.Call("POST", "/api/v1/auth/register",
                        Json{{"username", name}, {"password", std::string(name) + "-pass-1"}}.dump());
      ASSERT_EQ(reg.status, 201) << reg.text;
      // Login must come after the registration and before the me call, which needs this token to
      // learn the user's id.
      token[name] = p.Login(name, std::string(name) + "-pass-1").value("token", "");
      auto me = p.Call("GET", "/api/v1/auth/me", "", token[name]);
      id[name] = me.body["data"].value("user_id", "");
      ASSERT_FALSE(id[name].empty()) << me.text;
    }
    // ana owns the project; bo is a viewer, cy an editor, dee outside.
    auto made = As("ana", "POST", "/collab/projects", {{"name", "华辰案"}});
    ASSERT_EQ(made.status, 201) << made.text;
    project = "/collab/projects/" + std::to_string(made.body["data"]["id"].get<uint64_t>());
    for (auto [who, role] : {std::pair{"bo", "viewer"}, std::pair{"cy", "editor"}}) {
      auto added = As("ana", "POST", project + "/members", {{"user_id", id[who]}, {"role", role}});
      ASSERT_EQ(added.status, 201) << added.text;
      EXPECT_EQ(added.body["data"], (Json{{"added", true}}));
    }
  }
  // Runs while p is still alive, and also after a failed SetUp, so the program's log can be shown
  // for a start that went wrong.
  void TearDown() override {
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }
  // Takes paths without the /api/v1 prefix. A null body is sent as empty text, not as the JSON
  // word null. A name SetUp did not register gets an empty token, because operator[] adds the
  // missing entry.
  Reply As(const std::string& who, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : body.dump(), token[who]);
  }

  Brennic p;
  std::map<std::string, std::string> token, id;
  // Kept without /api/v1, for example /collab/projects/7, since As adds the prefix.
  std::string project;
};

TEST_F(BrennicCollabE2E, ViewersReadAndTasksFollowTheWorkflow) {
  auto denied = As("bo", "POST", project + "/tasks", {{"title", "核查账户"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.text, R"({"code":"BRENNIC_COLLAB_FORBIDDEN","error":"仅 owner/editor 可执行该写操作"})");

  auto made = As("cy", "POST", project + "/tasks", {{"title", "核查账户"}, {"assignee_id", id["bo"]},
                                                    {"related_entity_ids", {"e1", "e2"}}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string task = "/collab/tasks/" + std::to_string(made.body["data"]["id"].get<uint64_t>());
  auto got = As("bo", "GET", task);
  ASSERT_EQ(got.status, 200) << got.text;
  // The list comes back as a string holding JSON text, not as a JSON array, so the comparison is
  // with the exact characters.
  EXPECT_EQ(got.body["data"]["related_entity_ids"], R"(["e1","e2"])");
  EXPECT_EQ(got.body["data"]["created_by"], id["cy"]);

  auto skip = As("cy", "POST", task + "/transition", {{"to", "done"}});
  EXPECT_EQ(skip.status, 409);
  EXPECT_EQ(skip.body["code"], "BRENNIC_COLLAB_INVALID_TRANSITION");
  EXPECT_EQ(skip.body["error"], "任务状态流转非法（todo→in_progress→review→done）");
  auto moved = As("cy", "POST", task + "/transition", {{"to", "in_progress"}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(moved.body["data"], (Json{{"transitioned", true}}));

  auto inbox = As("bo", "GET", "/collab/notifications?unread_only=true");
  // Exactly two: the assignment made with the task and the one accepted move, newest first. The
  // refused jump to done adds none.
  ASSERT_EQ(inbox.body["data"].size(), 2u) << inbox.text;
  EXPECT_EQ(inbox.body["data"][0]["type"], "task_status");
  EXPECT_EQ(inbox.body["data"][1]["content"], id["cy"] + " 将任务「核查账户」分配给你");

  // A limit that is not a number does not fail the request.
  auto feed = As("bo", "GET", project + "/activities?limit=abc");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.body["data"][0]["action"], "task_moved");
  EXPECT_EQ(feed.body["data"][0]["details"], (Json{{"from", "todo"}, {"to", "in_progress"}}));

  // Deleting a project archives it.
  auto gone = As("ana", "DELETE", project);
  EXPECT_EQ(gone.body["data"], (Json{{"archived", true}}));
  // The project stays readable to its members after the DELETE; only its status tells.
  EXPECT_EQ(As("bo", "GET", project).body["data"]["status"], "archived");
}

TEST_F(BrennicCollabE2E, MentionsReachProjectMembersOnly) {
  // dee is a member of a project of his own, not of this one.
  ASSERT_EQ(As("dee", "POST", "/collab/projects", {{"name", "别的"}}).status, 201);
  auto said = As("cy", "POST", project + "/comments",
                 {{"target_type", "entity"}, {"target_id", "e1"}, {"content", "@bo @dee @ana @nobody 请核对这笔转账"}});
  ASSERT_EQ(said.status, 201) << said.text;
  auto comments = As("bo", "GET", project + "/comments?target_type=entity");
  ASSERT_EQ(comments.body["data"].size(), 1u) << comments.text;
  // Compared as JSON text, so the order counts: bo before ana, as in the comment. The outsider dee
  // and the unknown name are dropped without failing the post.
  EXPECT_EQ(comments.body["data"][0]["mentions"], json::Write(Json::array({id["bo"], id["ana"]})));
  for (const char* who : {"bo", "ana"}) {
    auto inbox = As(who, "GET", "/collab/notifications");
    ASSERT_EQ(inbox.body["data"].size(), 1u) << who << ": " << inbox.text;
    EXPECT_EQ(inbox.body["data"][0]["type"], "mention");
    // The notification carries the whole comment, including the names that were not resolved.
    EXPECT_EQ(inbox.body["data"][0]["content"], id["cy"] + " 在评论中 @了你：@bo @dee @ana @nobody 请核对这笔转账");
  }
  EXPECT_EQ(As("dee", "GET", "/collab/notifications").body["data"], Json::array());
  EXPECT_EQ(As("cy", "GET", "/collab/notifications").body["data"], Json::array());

  auto read = As("bo", "GET", "/collab/notifications");
  const std::string note = std::to_string(read.body["data"][0]["id"].get<uint64_t>());
  // ana tries while the note is still unread, so the 404 cannot come from bo having read it
  // already.
  EXPECT_EQ(As("ana", "POST", "/collab/notifications/" + note + "/read").status, 404);
  EXPECT_EQ(As("bo", "POST", "/collab/notifications/" + note + "/read").body["data"], (Json{{"read", true}}));
  // The flag is given as 1 here and as true in the workflow test; both filter. The mention was
  // bo's sole notification, so nothing is left.
  EXPECT_EQ(As("bo", "GET", "/collab/notifications?unread_only=1").body["data"], Json::array());
}

TEST_F(BrennicCollabE2E, ANonMemberSeesNoProjectsOrTasksOfOthers) {
  auto made = As("ana", "POST", project + "/tasks", {{"title", "内部任务"}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string task = "/collab/tasks/" + std::to_string(made.body["data"]["id"].get<uint64_t>());

  // Listing is not refused to an outsider; it answers an empty list, while the direct paths below
  // answer 403.
  EXPECT_EQ(As("dee", "GET", "/collab/projects").body["data"], Json::array());
  EXPECT_EQ(As("bo", "GET", "/collab/projects").body["data"].size(), 1u);
  const std::string refused = R"({"code":"BRENNIC_COLLAB_FORBIDDEN","error":"非项目成员，无权访问该项目"})";
  // The task path names no project, yet it must give the same refusal, byte for byte, as the paths
  // under the project.
  for (const std::string& path : {project, project + "/tasks", project + "/members", project + "/activities", task}) {
    auto r = As("dee", "GET", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.text, refused) << path;
  }
  EXPECT_EQ(As("dee", "PUT", task, {{"title", "改"}}).status, 403);
  // An outsider gets 403 rather than 404 for this id too, so the status does not reveal whether a
  // project exists.
  EXPECT_EQ(As("dee", "GET", "/collab/projects/999999").status, 403);

  // Path and body errors come before any service call.
  auto bad_id = As("dee", "GET", "/collab/projects/-1");
  EXPECT_EQ(bad_id.text, R"({"code":"INVALID_REQUEST","error":"invalid id: -1"})");
  // Uses p.Call directly because As dumps a Json value and so cannot send malformed text.
  auto bad_body = p.Call("POST", "/api/v1/collab/projects", "{nope", token["dee"]);
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_TRUE(bad_body.body.value("error", "").starts_with("invalid JSON body: ")) << bad_body.text;
  EXPECT_EQ(p.Call("GET", "/api/v1/collab/projects").status, 401);
}

}  // namespace
}  // namespace vantri::brennic::e2e
