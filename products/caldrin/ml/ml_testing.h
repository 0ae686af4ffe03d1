// Test support for the model service: a migrated service over a test
// database, error texts and a few model set-ups.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/ml/ml.h"

namespace vantri::caldrin::ml {

// "CODE status detail" of a coded error, else the error's text.
inline std::string Coded(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : e->Error();
}

template <class T>
std::string Coded(const Result<T>& r) {
  return r ? std::string("ok") : Coded(r.error());
}

// A model of the framework and format with one version holding `params`;
// the model id.
inline std::string ModelWithVersion(MLService& svc, const std::string& name, const std::string& framework,
                                    const std::string& format, const Json& params, const Json& output_schema = nullptr) {
  const ctx::Context c = ctx::Background();
  auto id = svc.CreateModel(c, {.Name = name, .Framework = framework, .Format = format});
  EXPECT_TRUE(id) << Coded(id);
  if (!id) return "";
  auto v = svc.UploadVersion(c, *id, {.Version = "1.0.0", .Parameters = JSON::Of(params),
                                      .OutputSchema = JSON::Of(output_schema)});
  EXPECT_TRUE(v) << Coded(v);
  return *id;
}

// An ontology of the object types added, recording the properties added.
class FakeOntology final : public OntologyWriter {
 public:
  Result<uint64_t> AddProperty(const ctx::Context&, uint64_t type, const ontology::PropertyInput& in) override {
    added.emplace_back(type, in);
    return 42;
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    auto it = types.find(id);
    if (it == types.end()) return Fail(ierr::NewNotFoundError("ontology: no object type"));
    return it->second;
  }

  // An object type over a table of data source 1.
  void Add(uint64_t id, const std::string& name, const std::string& table, const std::string& pk,
           uint64_t data_source = 1, std::vector<std::string> properties = {}) {
    ontology::ObjectTypeDetail d;
    d.object_type = ontology::OntologyObjectType{};
    d.object_type->ID = id;
    d.object_type->Name = name;
    d.object_type->BaseTable = table;
    d.object_type->PkColumn = pk;
    d.object_type->DataSourceID = data_source;
    for (const auto& p : properties) {
      ontology::OntologyProperty prop;
      prop.Name = p;
      d.properties.push_back(prop);
    }
    types[id] = d;
  }

  std::map<uint64_t, ontology::ObjectTypeDetail> types;
  std::vector<std::pair<uint64_t, ontology::PropertyInput>> added;
};

// A remote model on 127.0.0.1: POST /<name> takes the next queued answer
// (200 {"output":{"label":"ok"},"confidence":0.5} when none is queued);
// POST /hop/<name> redirects (307) to the address given to RedirectTo.
class FakeModel {
 public:
  struct Seen {
    std::string path, body, content_type, user_agent;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeModel() {
    router_.POST("/hop/:name", [this](http::Context& c) {
      record(c);
      std::lock_guard lock(mu_);
      c.Redirect(307, redirect_);
    });
    router_.POST("/:name", [this](http::Context& c) {
      record(c);
      Answer a{200, R"({"output":{"label":"ok"},"confidence":0.5})"};
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          a = queue_.front();
          queue_.pop_front();
        }
      }
      c.Data(a.status, "application/json", a.body);
    });
    server_ = std::make_unique<http::Server>(router_, http::ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 2});
    started_ = static_cast<bool>(server_->Start());
  }

  bool Started() const { return started_; }
  int Port() const { return server_->Port(); }
  // "http://<host>:<port><path>".
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(Port()) + path;
  }
  void Queue(int status, std::string body) {
    std::lock_guard lock(mu_);
    queue_.push_back({status, std::move(body)});
  }
  void RedirectTo(std::string url) {
    std::lock_guard lock(mu_);
    redirect_ = std::move(url);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void record(http::Context& c) {
    std::lock_guard lock(mu_);
    seen_.push_back({c.Path(), c.Body(), c.Header("Content-Type"), c.Header("User-Agent")});
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  bool started_ = false;
  mutable std::mutex mu_;
  std::deque<Answer> queue_;
  std::vector<Seen> seen_;
  std::string redirect_;
};

// Sets CALDRIN_ML_ALLOW_LOCAL_ENDPOINTS for the scope (unset for nullptr).
class LocalEndpoints {
 public:
  explicit LocalEndpoints(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    value ? ::setenv(kName, value, 1) : ::unsetenv(kName);
  }
  ~LocalEndpoints() { old_ ? ::setenv(kName, old_->c_str(), 1) : ::unsetenv(kName); }
  LocalEndpoints(const LocalEndpoints&) = delete;
  LocalEndpoints& operator=(const LocalEndpoints&) = delete;

 private:
  static constexpr const char* kName = "CALDRIN_ML_ALLOW_LOCAL_ENDPOINTS";
  std::optional<std::string> old_;
};

}  // namespace vantri::caldrin::ml
