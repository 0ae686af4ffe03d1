/*
 * Binds the report URLs to ReportService and decides who may reach what. A writing route first
 * passes the guard; routes on one report then go through withReport, which loads the report and
 * tests it against the caller's view, and those with a body decode it through withBody before the
 * service is called. Failures leave as envelope errors, results as JSON data or, for exports, as
 * raw documents. The handlers outlive RegisterRoutes, so they hold the service and the view
 * helpers by value.
 */
#include "products/brennic/report/routes.h"

#include "platform/http/context.h"
#include "platform/text/text.h"

namespace vantri::brennic::report {

namespace {

using envelope::errorResponse;
using envelope::okData;

template <class Req>
void withBody(http::Context& c, Result<Req> (*decode)(const Json&), const std::function<void(Req&)>& act) {
  // Parsing the JSON and decoding it into Req are separate steps, and a failure in either answers
  // the request without running `act`. `act` gets a mutable request so that a handler can
  // overwrite fields the caller must not choose, such as the author.
  auto body = envelope::decodeJSONExact(c);
  if (!body) return errorResponse(c, body.error());
  auto req = decode(*body);
  if (!req) return errorResponse(c, req.error());
  act(*req);
}

Result<uint64_t> pathUint(const http::Context& c, std::string_view name) {
  std::string raw = c.Param(name);
  // Takes plain unsigned decimals; an empty segment or one with a leading plus, such as "+7", is
  // refused here whatever the parser makes of it.
  if (auto v = text::ParseUint(raw); v && !raw.empty() && raw[0] != '+') return *v;
  return Fail(ierr::New(ierr::ErrInvalidRequest, "invalid " + std::string(name) + ": " + raw));
}

void sendDocument(http::Context& c, const Result<std::string>& doc, std::string_view type) {
  // A failed rendering still answers as a JSON error; the document type is set on success alone.
  if (!doc) return errorResponse(c, doc.error());
  c.Data(200, type, *doc);
}

}  // namespace

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ReportService> svc, RouteOptions options) {
  // A reference into the by-value `options`, valid during registration. `write` may capture it by
  // reference because it is called here and is not kept by a handler.
  const auto& guard = options.guard;
  // The caller's view: their read filter, and the reports they may open.
  auto view = [v = options.view, admin = options.is_admin](http::Context& c) {
    // Built anew for each request. Without options.view this is a default ReaderView; the report
    // predicate is assigned afterwards, so it replaces one that options.view may have set.
    ReaderView out = v ? v(c) : ReaderView();
    // The user id and the admin answer are worked out once and copied in, so testing a long list
    // does not ask again for each report.
    out.report = [user = envelope::currentUserID(c), is_admin = admin && admin(c)](const IntelligenceReport& r) {
      return MayOpenReport(r, user, is_admin);
    };
    return out;
  };
  // The report of ":id" when the caller may open it; another's answers as a
  // missing one, before anything else of the route.
  auto withReport = [svc, view](http::Context& c, const std::function<void(IntelligenceReport&, const ReaderView&)>& act) {
    auto id = envelope::parseUintID(c);
    if (!id) return errorResponse(c, id.error());
    auto r = svc->GetReport(c, *id);
    const ReaderView v = view(c);
    // Uses the same error constructor as the service's own lookup, so a report the caller may not
    // open and one that does not exist give the same answer for the same id.
    if (r && !v.report(*r)) r = Result<IntelligenceReport>(Fail(notFoundReportErr(*id)));
    if (!r) return errorResponse(c, r.error());
    act(*r, v);
  };
  // Wraps a handler in the guard for resource "report" and the given action. A new route that
  // changes data must go through this, since withReport checks access to the report but not the
  // action.
  auto write = [&guard](const char* action, http::Handler h) {
    return envelope::Guarded(guard, "report", action, std::move(h));
  };

  api.GET("/reports", [svc, view](http::Context& c) {
    auto all = svc->ListReports(c);
    // The service returns the reports of all authors; the caller's share is picked out here, after
    // the read. A failed read skips the filter and is passed on to okList.
    if (all) std::erase_if(*all, [v = view(c)](const IntelligenceReport& r) { return !v.report(r); });
    envelope::okList(c, all);
  });
  api.POST("/reports", write("execute:write", [svc](http::Context& c) {
             withBody<CreateReportRequest>(c, &CreateReportRequestFromJson, [&](CreateReportRequest& req) {
               // The author is the caller, whatever the body says.
               req.Author = envelope::currentUserID(c);
               auto id = svc->CreateReport(c, req);
               if (!id) return errorResponse(c, id.error());
               okData(c, envelope::IDData(*id), 201);
             });
           }));
  // Fixed segments before ":id".
  api.GET("/reports/templates", [svc](http::Context& c) { envelope::okList(c, svc->ListTemplates(c)); });
  // Generation and storing are two steps: the generated content is decoded back into blocks, since
  // CreateReport takes blocks and validates them again. The requested sections are stored with the
  // report, which starts as a draft owned by the caller. The view goes into the generation, so the
  // data is read under the caller's filter.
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
               // As in the plain create, the caller's id replaces an author from the body;
               // MayOpenReport later compares against this field.
               req.Author = envelope::currentUserID(c);
               auto id = svc->CreateFromTemplate(c, req);
               if (!id) return errorResponse(c, id.error());
               okData(c, envelope::IDData(*id), 201);
             });
           }));
  api.GET("/reports/:id", [withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView&) { okData(c, ToJson(r)); });
  });
  api.PUT("/reports/:id", write("execute:write", [svc, withReport](http::Context& c) {
            // The report comes before the body, so a caller who may not open it gets the not-found
            // answer even when the JSON is malformed.
            withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
              withBody<UpdateReportRequest>(c, &UpdateReportRequestFromJson, [&](UpdateReportRequest& req) {
                // The author stays who wrote the report.
                req.Author = r.Author;
                if (auto st = svc->UpdateReport(c, r.ID, req); !st) return errorResponse(c, st.error());
                okData(c, envelope::IDData(r.ID));
              });
            });
          }));
  api.DELETE("/reports/:id", write("execute:delete", [svc, withReport](http::Context& c) {
               withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
                 if (auto st = svc->DeleteReport(c, r.ID); !st) return errorResponse(c, st.error());
                 okData(c, envelope::DeletedData(r.ID));
               });
             }));
  api.POST("/reports/:id/publish", write("execute:publish", [svc, withReport](http::Context& c) {
             withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
               if (auto st = svc->PublishReport(c, r.ID); !st) return errorResponse(c, st.error());
               // Also the answer when the report was already published, because the service treats
               // a move to the present status as success.
               okData(c, Json{{"id", r.ID}, {"status", "published"}});
             });
           }));
  api.POST("/reports/:id/archive", write("execute:archive", [svc, withReport](http::Context& c) {
             withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
               if (auto st = svc->ArchiveReport(c, r.ID); !st) return errorResponse(c, st.error());
               okData(c, Json{{"id", r.ID}, {"status", "archived"}});
             });
           }));
  api.GET("/reports/:id/html", [svc, withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView& v) {
      // The view is handed on besides the access check: opening the report does not by itself
      // decide what its snapshots may show this caller.
      sendDocument(c, svc->RenderHTML(c, r.ID, v), "text/html; charset=utf-8");
    });
  });
  api.GET("/reports/:id/pdf", [svc, withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView& v) {
      sendDocument(c, svc->ExportPDF(c, r.ID, v), "application/pdf");
    });
  });
  api.GET("/reports/:id/docx", [svc, withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView& v) {
      sendDocument(c, svc->ExportDocx(c, r.ID, v),
                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    });
  });
  api.POST("/reports/:id/duplicate", write("execute:write", [svc, withReport](http::Context& c) {
             withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
               // The copy belongs to the caller, not to the source's author, so an administrator's
               // copy of another's report is the administrator's own.
               auto copy = svc->DuplicateReport(c, r.ID, envelope::currentUserID(c));
               if (!copy) return errorResponse(c, copy.error());
               okData(c, envelope::IDData(*copy), 201);
             });
           }));
  api.GET("/reports/:id/objects", [svc, withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView& v) { envelope::okList(c, svc->ListObjects(c, r.ID, v)); });
  });
  api.POST("/reports/:id/objects", write("execute:write", [svc, withReport](http::Context& c) {
             withReport(c, [&](IntelligenceReport& r, const ReaderView& v) {
               withBody<AddObjectRequest>(c, &AddObjectRequestFromJson, [&](AddObjectRequest& req) {
                 auto oid = svc->AddObject(c, r.ID, req, v);
                 if (!oid) return errorResponse(c, oid.error());
                 okData(c, envelope::IDData(*oid), 201);
               });
             });
           }));
  // The object goes by its own id; its report must be one the caller opens.
  api.DELETE("/reports/:id/objects/:object_id", write("execute:delete", [svc, view](http::Context& c) {
               auto oid = pathUint(c, "object_id");
               if (!oid) return errorResponse(c, oid.error());
               auto o = svc->GetObject(c, *oid);
               if (o) {
                 auto owner = svc->GetReport(c, o->ReportID);
                 // The owning report is found through the object's ReportID, hence no withReport
                 // here. An object of a report closed to the caller answers as a missing object.
                 if (owner && !view(c).report(*owner)) o = Result<ReportEmbeddedObject>(Fail(ErrReportObjectNotFound));
               }
               if (!o) return errorResponse(c, o.error());
               if (auto st = svc->DeleteObject(c, *oid); !st) return errorResponse(c, st.error());
               okData(c, envelope::DeletedData(*oid));
             }));
  api.POST("/reports/:id/objects/refresh", write("execute:write", [svc, withReport](http::Context& c) {
             withReport(c, [&](IntelligenceReport& r, const ReaderView& v) {
               auto n = svc->SnapshotReportObjects(c, r.ID, v);
               if (!n) return errorResponse(c, n.error());
               // `refreshed` passes on the number the service returned.
               okData(c, Json{{"report_id", r.ID}, {"refreshed", *n}});
             });
           }));
  api.GET("/reports/:id/versions", [svc, withReport](http::Context& c) {
    withReport(c, [&](IntelligenceReport& r, const ReaderView&) { envelope::okList(c, svc->ListVersions(c, r.ID)); });
  });
  api.POST("/reports/:id/versions/:version/restore", write("execute:write", [svc, withReport](http::Context& c) {
             // Both path numbers are read before the report.
             if (auto id = envelope::parseUintID(c); !id) return errorResponse(c, id.error());
             auto v = pathUint(c, "version");
             if (!v) return errorResponse(c, v.error());
             withReport(c, [&](IntelligenceReport& r, const ReaderView&) {
               // A number beyond the int64 range turns negative here; versions are counted from 1,
               // so it matches none and ends as version not found.
               auto version = static_cast<int64_t>(*v);
               if (auto st = svc->RestoreVersion(c, r.ID, version); !st) return errorResponse(c, st.error());
               // `version` is the one asked for; the restored content itself is stored under a
               // new, higher number.
               okData(c, Json{{"id", r.ID}, {"version", version}});
             });
           }));
}

}  // namespace vantri::brennic::report
