/*
 * Binds the collaboration URLs to the service. A handler reads the path id and the body where the
 * route has them, calls the service with the caller's user id and writes a single reply, either
 * data or an error. Routes that change something are wrapped in a permission check, while the GET
 * routes are registered without one and rely on what the service does with the user id. The
 * helpers at the top carry the shared steps, so most handlers are one service call inside them.
 */
#include "products/brennic/collab/routes.h"

#include "platform/http/context.h"

namespace vantri::brennic::collab {

namespace {

using envelope::currentUserID;
using envelope::errorResponse;
using envelope::okData;

// The path id, then the body decoded into Req, then act.
template <class Req>
void withIDAndBody(http::Context& c, Result<Req> (*decode)(const Json&),
                   const std::function<void(uint64_t, Req&)>& act) {
  // The id is checked before the body, so a request with both wrong is answered with the id's
  // error.
  auto id = envelope::parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  auto body = envelope::decodeJSONExact(c);
  if (!body) return errorResponse(c, body.error());
  // Two separate failures are possible for a body: it is not acceptable JSON, caught above, or it
  // does not fit Req, caught here.
  auto req = decode(*body);
  if (!req) return errorResponse(c, req.error());
  // act runs before this function returns, which is why the callers' lambdas may capture the
  // context by reference. Writing the reply is left to act.
  act(*id, *req);
}

// For routes that need no body; one that is sent is not looked at.
void withID(http::Context& c, const std::function<void(uint64_t)>& act) {
  auto id = envelope::parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  act(*id);
}

// Turns a result without a value into a reply: with key "updated", success gives the data
// {"updated": true}. The status applies to success only; an error brings its own.
void done(http::Context& c, const Status& st, const char* key, int status = 200) {
  if (!st) return errorResponse(c, st.error());
  okData(c, Json{{key, true}}, status);
}

// Replies 201 with the new record's id, not the record; a client that wants the rest has to fetch
// it.
void created(http::Context& c, const Result<uint64_t>& id) {
  if (!id) return errorResponse(c, id.error());
  okData(c, envelope::IDData(*id), 201);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<CollabService> svc, RouteOptions options) {
  // A reference into the by-value options, captured by reference again in write. Both are used
  // only while the routes are being registered, so write must not be stored in a handler.
  const auto& guard = options.guard;
  auto write = [&guard](const char* action, http::Handler h) {
    // The resource is "collab.project" for tasks, comments, notifications and views too; only the
    // action differs between routes.
    return envelope::Guarded(guard, "collab.project", action, std::move(h));
  };

  // ---- projects
  api.GET("/collab/projects", [svc](http::Context& c) { envelope::okList(c, svc->ListProjects(c, currentUserID(c))); });
  // There is no path id yet, so the body steps are written out here instead of using
  // withIDAndBody. The handlers capture svc by value, and so each keeps the service alive.
  api.POST("/collab/projects", write("execute:write", [svc](http::Context& c) {
             auto body = envelope::decodeJSONExact(c);
             if (!body) return errorResponse(c, body.error());
             auto req = CreateProjectRequestFromJson(*body);
             if (!req) return errorResponse(c, req.error());
             created(c, svc->CreateProject(c, *req, currentUserID(c)));
           }));
  api.GET("/collab/projects/:id", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      auto p = svc->GetProject(c, id, currentUserID(c));
      if (!p) return errorResponse(c, p.error());
      okData(c, ToJson(*p));
    });
  });
  api.PUT("/collab/projects/:id", write("execute:write", [svc](http::Context& c) {
            // Req is named explicitly because it cannot be deduced from a lambda through the
            // std::function parameter.
            withIDAndBody<UpdateProjectRequest>(c, &UpdateProjectRequestFromJson, [&](uint64_t id, auto& req) {
              done(c, svc->UpdateProject(c, id, currentUserID(c), req), "updated");
            });
          }));
  // Deleting a project archives it.
  api.DELETE("/collab/projects/:id", write("execute:delete", [svc](http::Context& c) {
               withID(c, [&](uint64_t id) { done(c, svc->ArchiveProject(c, id, currentUserID(c)), "archived"); });
             }));
  // Makes the same service call and gives the same reply as the DELETE above, but asks for
  // execute:run instead of execute:delete.
  api.POST("/collab/projects/:id/archive", write("execute:run", [svc](http::Context& c) {
             withID(c, [&](uint64_t id) { done(c, svc->ArchiveProject(c, id, currentUserID(c)), "archived"); });
           }));

  // ---- members
  api.GET("/collab/projects/:id/members", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) { envelope::okList(c, svc->ListMembers(c, id, currentUserID(c))); });
  });
  api.POST("/collab/projects/:id/members", write("execute:write", [svc](http::Context& c) {
             withIDAndBody<AddMemberRequest>(c, &AddMemberRequestFromJson, [&](uint64_t id, auto& req) {
               // The service returns a status and no id here, so the 201 is passed to done
               // explicitly and the data is {"added": true}.
               done(c, svc->AddMember(c, id, currentUserID(c), req), "added", 201);
             });
           }));
  api.PUT("/collab/projects/:id/members/:user_id", write("execute:write", [svc](http::Context& c) {
            withIDAndBody<UpdateMemberRoleRequest>(c, &UpdateMemberRoleRequestFromJson, [&](uint64_t id, auto& req) {
              // Two users are involved: the member from the path comes first, the caller second.
              // Swapping them would change who acts on whom. The member's id is passed on as text,
              // not parsed as a number like the project id.
              done(c, svc->UpdateMemberRole(c, id, c.Param("user_id"), currentUserID(c), req.Role), "updated");
            });
          }));
  api.DELETE("/collab/projects/:id/members/:user_id", write("execute:delete", [svc](http::Context& c) {
               withID(c, [&](uint64_t id) {
                 // Same order as above: the member to remove, then the caller.
                 done(c, svc->RemoveMember(c, id, c.Param("user_id"), currentUserID(c)), "removed");
               });
             }));

  // ---- tasks
  api.GET("/collab/projects/:id/tasks", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      // The filters are handed on as the query gives them; a status is not checked against the
      // known words here.
      envelope::okList(c, svc->ListTasks(c, id, currentUserID(c), c.Query("status"), c.Query("assignee_id")));
    });
  });
  api.POST("/collab/projects/:id/tasks", write("execute:write", [svc](http::Context& c) {
             withIDAndBody<CreateTaskRequest>(c, &CreateTaskRequestFromJson, [&](uint64_t id, auto& req) {
               created(c, svc->CreateTask(c, id, currentUserID(c), req));
             });
           }));
  api.GET("/collab/tasks/:id", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      // The path names the task alone, so the service receives no project id and has only the task
      // to go by.
      auto t = svc->GetTask(c, id, currentUserID(c));
      if (!t) return errorResponse(c, t.error());
      okData(c, ToJson(*t));
    });
  });
  api.PUT("/collab/tasks/:id", write("execute:write", [svc](http::Context& c) {
            withIDAndBody<UpdateTaskRequest>(c, &UpdateTaskRequestFromJson, [&](uint64_t id, auto& req) {
              done(c, svc->UpdateTask(c, id, currentUserID(c), req), "updated");
            });
          }));
  api.DELETE("/collab/tasks/:id", write("execute:delete", [svc](http::Context& c) {
               withID(c, [&](uint64_t id) { done(c, svc->DeleteTask(c, id, currentUserID(c)), "deleted"); });
             }));
  // Moving a task through the workflow has its own route and action, execute:run, while editing
  // its fields asks for execute:write. An illegal step is described by ErrInvalidTransition, a
  // 409.
  api.POST("/collab/tasks/:id/transition", write("execute:run", [svc](http::Context& c) {
             withIDAndBody<TransitionTaskRequest>(c, &TransitionTaskRequestFromJson, [&](uint64_t id, auto& req) {
               done(c, svc->TransitionTask(c, id, currentUserID(c), req.To), "transitioned");
             });
           }));

  // ---- comments
  api.GET("/collab/projects/:id/comments", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      // As with tasks, the target filters are passed on unchecked.
      envelope::okList(c, svc->ListComments(c, id, currentUserID(c), c.Query("target_type"), c.Query("target_id")));
    });
  });
  api.POST("/collab/projects/:id/comments", write("execute:write", [svc](http::Context& c) {
             withIDAndBody<AddCommentRequest>(c, &AddCommentRequestFromJson, [&](uint64_t id, auto& req) {
               created(c, svc->AddComment(c, id, currentUserID(c), req));
             });
           }));
  api.DELETE("/collab/comments/:id", write("execute:delete", [svc](http::Context& c) {
               withID(c, [&](uint64_t id) { done(c, svc->DeleteComment(c, id, currentUserID(c)), "deleted"); });
             }));

  // ---- activities and notifications
  api.GET("/collab/projects/:id/activities", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      // 100 is the limit when the query gives none.
      envelope::okList(c, svc->ListActivities(c, id, currentUserID(c), envelope::parseQueryInt(c, "limit", 100)));
    });
  });
  api.GET("/collab/notifications", [svc](http::Context& c) {
    const std::string unread = c.Query("unread_only");
    // Only the exact texts "1" and "true" ask for unread ones; anything else, "TRUE" or "yes"
    // included, lists without that filter.
    envelope::okList(c, svc->ListNotifications(c, currentUserID(c), unread == "1" || unread == "true"));
  });
  api.POST("/collab/notifications/:id/read", write("execute:write", [svc](http::Context& c) {
             // The user comes before the id in this call, the other way round from the project and
             // task calls.
             withID(c, [&](uint64_t id) { done(c, svc->MarkNotificationRead(c, currentUserID(c), id), "read"); });
           }));
  // Cannot be mistaken for the route above: "read-all" is one path segment after "notifications",
  // while ":id/read" is two.
  api.POST("/collab/notifications/read-all", write("execute:write", [svc](http::Context& c) {
             done(c, svc->MarkAllRead(c, currentUserID(c)), "read_all");
           }));

  // ---- shared views
  api.GET("/collab/projects/:id/shared-views", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) { envelope::okList(c, svc->ListSharedViews(c, id, currentUserID(c))); });
  });
  api.POST("/collab/projects/:id/shared-views", write("execute:write", [svc](http::Context& c) {
             withIDAndBody<CreateSharedViewRequest>(c, &CreateSharedViewRequestFromJson, [&](uint64_t id, auto& req) {
               created(c, svc->CreateSharedView(c, id, currentUserID(c), req));
             });
           }));
  api.GET("/collab/shared-views/:id", [svc](http::Context& c) {
    withID(c, [&](uint64_t id) {
      auto v = svc->GetSharedView(c, id, currentUserID(c));
      if (!v) return errorResponse(c, v.error());
      // ToJson embeds the view's state as JSON, so a client does not have to parse a string inside
      // the reply.
      okData(c, ToJson(*v));
    });
  });
  api.DELETE("/collab/shared-views/:id", write("execute:delete", [svc](http::Context& c) {
               // Needs execute:delete, although creating a view needs only execute:write.
               withID(c, [&](uint64_t id) { done(c, svc->DeleteSharedView(c, id, currentUserID(c)), "deleted"); });
             }));
}

}  // namespace vantri::brennic::collab
