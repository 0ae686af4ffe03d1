#include "products/brennic/report/routes.h"

#include "platform/http/context.h"
#include "platform/text/text.h"

namespace vantri::brennic::report {

namespace {

using envelope::errorResponse;
using envelope::okData;

template <class Req>
void withBody(http::Context& c, Result<Req> (*decode)(const Json&), const std::function<void(Req&)>& act) {
  auto body = envelope::decodeJSONExact(c);
  if (!body) return errorResponse(c, body.error());
  auto req = decode(*body);
  if (!req) return errorResponse(c, req.error());
  act(*req);
}

Result<uint64_t> pathUint(const http::Context& c, std::string_view name) {
  std::string raw = c.Param(name);
  if (auto v = text::ParseUint(raw); v && !raw.empty() && raw[0] != '+') return *v;
  return Fail(ierr::New(ierr::ErrInvalidRequest, "invalid " + std::string(name) + ": " + raw));
}

void sendDocument(http::Context& c, const Result<std::string>& doc, std::string_view type) {
  if (!doc) return errorResponse(c, doc.error());
  c.Data(200, type, *doc);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ReportService> svc, RouteOptions options) {
  const auto& guard = options.guard;
  auto view = [v = options.view](http::Context& c) { return v ? v(c) : NodeView(); };
  auto withID = [](http::Context& c, const std::function<void(uint64_t)>& act) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    act(*id);
  };
  auto write = [&guard](const char* action, http::Handler h) {
    return envelope::Guarded(guard, "report", action, std::move(h));
  };

  api.GET("/reports", [svc](http::Context& c) { envelope::okList(c, svc->ListReports(c)); });
  api.POST("/reports", write("execute:write", [svc](http::Context& c) {
             withBody<CreateReportRequest>(c, &CreateReportRequestFromJson, [&](CreateReportRequest& req) {
               if (req.Author.empty()) req.Author = envelope::currentUserID(c);
               auto id = svc->CreateReport(c, req);
               if (!id) return errorResponse(c, id.error());
               okData(c, envelope::IDData(*id), 201);
             });
           }));
  // Fixed segments before ":id".
  api.GET("/reports/templates", [svc](http::Context& c) { envelope::okList(c, svc->ListTemplates(c)); });
  api.POST("/reports/generate", write("execute:write", [svc, view](http::Context& c) {
             withBody<GenerateRequest>(c, &GenerateRequestFromJson, [&](GenerateRequest& req) {
               auto gen = svc->GenerateFromData(c, req, view(c));
               if (!gen) return errorResponse(c, gen.error());
               auto blocks = decodeBlocks(gen->Content);
               if (!blocks) return errorResponse(c, blocks.error());
               CreateReportRequest create{.Title = gen->Title,
                                          .Description = gen->Description,
                                          .ReportType = gen->ReportType,
                                          .Summary = gen->Summary,
                                          .Content = std::move(*blocks),
                                          .Sections = req.Sections,
                                          .Author = envelope::currentUserID(c),
                                          .Status = "draft"};
               auto id = svc->CreateReport(c, create);
               if (!id) return errorResponse(c, id.error());
               okData(c, envelope::IDData(*id), 201);
             });
           }));
  api.POST("/reports/from-template", write("execute:write", [svc](http::Context& c) {
             withBody<FromTemplateRequest>(c, &FromTemplateRequestFromJson, [&](FromTemplateRequest& req) {
               if (req.Author.empty()) req.Author = envelope::currentUserID(c);
               auto id = svc->CreateFromTemplate(c, req);
               if (!id) return errorResponse(c, id.error());
               okData(c, envelope::IDData(*id), 201);
             });
           }));
  api.GET("/reports/:id", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) {
      auto r = svc->GetReport(c, id);
      if (!r) return errorResponse(c, r.error());
      okData(c, ToJson(*r));
    });
  });
  api.PUT("/reports/:id", write("execute:write", [svc, withID](http::Context& c) {
            withID(c, [&](uint64_t id) {
              withBody<UpdateReportRequest>(c, &UpdateReportRequestFromJson, [&](UpdateReportRequest& req) {
                if (auto st = svc->UpdateReport(c, id, req); !st) return errorResponse(c, st.error());
                okData(c, envelope::IDData(id));
              });
            });
          }));
  api.DELETE("/reports/:id", write("execute:delete", [svc, withID](http::Context& c) {
               withID(c, [&](uint64_t id) {
                 if (auto st = svc->DeleteReport(c, id); !st) return errorResponse(c, st.error());
                 okData(c, envelope::DeletedData(id));
               });
             }));
  api.POST("/reports/:id/publish", write("execute:publish", [svc, withID](http::Context& c) {
             withID(c, [&](uint64_t id) {
               if (auto st = svc->PublishReport(c, id); !st) return errorResponse(c, st.error());
               okData(c, Json{{"id", id}, {"status", "published"}});
             });
           }));
  api.POST("/reports/:id/archive", write("execute:archive", [svc, withID](http::Context& c) {
             withID(c, [&](uint64_t id) {
               if (auto st = svc->ArchiveReport(c, id); !st) return errorResponse(c, st.error());
               okData(c, Json{{"id", id}, {"status", "archived"}});
             });
           }));
  api.GET("/reports/:id/html", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) { sendDocument(c, svc->RenderHTML(c, id), "text/html; charset=utf-8"); });
  });
  api.GET("/reports/:id/pdf", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) { sendDocument(c, svc->ExportPDF(c, id), "application/pdf"); });
  });
  api.GET("/reports/:id/docx", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) {
      sendDocument(c, svc->ExportDocx(c, id),
                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    });
  });
  api.POST("/reports/:id/duplicate", write("execute:write", [svc, withID](http::Context& c) {
             withID(c, [&](uint64_t id) {
               auto copy = svc->DuplicateReport(c, id);
               if (!copy) return errorResponse(c, copy.error());
               okData(c, envelope::IDData(*copy), 201);
             });
           }));
  api.GET("/reports/:id/objects", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) { envelope::okList(c, svc->ListObjects(c, id)); });
  });
  api.POST("/reports/:id/objects", write("execute:write", [svc, withID, view](http::Context& c) {
             withID(c, [&](uint64_t id) {
               withBody<AddObjectRequest>(c, &AddObjectRequestFromJson, [&](AddObjectRequest& req) {
                 auto oid = svc->AddObject(c, id, req, view(c));
                 if (!oid) return errorResponse(c, oid.error());
                 okData(c, envelope::IDData(*oid), 201);
               });
             });
           }));
  api.DELETE("/reports/:id/objects/:object_id", write("execute:delete", [svc](http::Context& c) {
               auto oid = pathUint(c, "object_id");
               if (!oid) return errorResponse(c, oid.error());
               if (auto st = svc->DeleteObject(c, *oid); !st) return errorResponse(c, st.error());
               okData(c, envelope::DeletedData(*oid));
             }));
  api.POST("/reports/:id/objects/refresh", write("execute:write", [svc, withID, view](http::Context& c) {
             withID(c, [&](uint64_t id) {
               auto n = svc->SnapshotReportObjects(c, id, view(c));
               if (!n) return errorResponse(c, n.error());
               okData(c, Json{{"report_id", id}, {"refreshed", *n}});
             });
           }));
  api.GET("/reports/:id/versions", [svc, withID](http::Context& c) {
    withID(c, [&](uint64_t id) { envelope::okList(c, svc->ListVersions(c, id)); });
  });
  api.POST("/reports/:id/versions/:version/restore", write("execute:write", [svc, withID](http::Context& c) {
             withID(c, [&](uint64_t id) {
               auto v = pathUint(c, "version");
               if (!v) return errorResponse(c, v.error());
               auto version = static_cast<int64_t>(*v);
               if (auto st = svc->RestoreVersion(c, id, version); !st) return errorResponse(c, st.error());
               okData(c, Json{{"id", id}, {"version", version}});
             });
           }));
}

}  // namespace vantri::brennic::report
