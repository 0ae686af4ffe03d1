// The fifteen "/ml" routes of the model registry, for every signed-in
// caller. Answers are {"code":0,"data":...} (201 for creations and the
// registered property); failures {"code","error"} with the error's status.
// Bodies are decoded before the path is read, so a bad body (an empty one
// too) is 400 "invalid JSON body: ..." whatever the path names.
//
//   GET    /ml/models                              list (query status)
//   POST   /ml/models                              create           201 {id}
//   GET    /ml/models/:id                          model, versions, deployments
//   PUT    /ml/models/:id                          update           {id}
//   DELETE /ml/models/:id                          deprecate        {deleted}
//   POST   /ml/models/:id/versions                 add a version    201 {id}
//   GET    /ml/models/:id/versions                 oldest first
//   POST   /ml/models/:id/versions/:vid/deploy     deploy :vid      {deployment_id}
//   POST   /ml/models/:id/deploy                   deploy version_id (blank: current)
//   POST   /ml/models/:id/undeploy                 {undeployed}
//   POST   /ml/models/:id/versions/:vid/predict    one prediction with :vid
//   POST   /ml/models/:id/predict                  one with the current version
//   POST   /ml/models/:id/batch-predict            one per input, in order
//   GET    /ml/models/:id/predictions              newest logs (query limit, 50)
//   POST   /ml/predictions/:id/register-property   201 {property_id, object_type_id}
//
// An endpoint_url, of a prediction or stored by a deploy (in the body or
// its config), is taken from administrators only; the property
// registration changes the object type and needs the caller's write
// access to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/caldrin/ml/ml.h"

namespace vantri::caldrin::ml {

// The program's access rules as the routes need them.
struct RouteChecks {
  // Whether the caller is an administrator; on false it has written the 403
  // answer. None: nobody is.
  std::function<bool(http::Context&)> RequireAdmin;
  // Whether the caller may change the object type: nothing, or the refusal
  // to answer. None: administrators only.
  std::function<Status(const http::Context&, uint64_t object_type_id)> AuthorizeTypeWrite;
};

class MLHandler {
 public:
  MLHandler(std::shared_ptr<MLService> svc, RouteChecks checks);

  void ListModels(http::Context& c);
  void CreateModel(http::Context& c);
  void GetModel(http::Context& c);
  void UpdateModel(http::Context& c);
  void DeleteModel(http::Context& c);
  void UploadVersion(http::Context& c);
  void ListVersions(http::Context& c);
  void DeployVersion(http::Context& c);
  void Deploy(http::Context& c);
  void Undeploy(http::Context& c);
  void PredictVersion(http::Context& c);
  void Predict(http::Context& c);
  void BatchPredict(http::Context& c);
  void ListPredictionLogs(http::Context& c);
  void RegisterPredictionProperty(http::Context& c);

 private:
  bool requireAdmin(http::Context& c);
  void predict(http::Context& c, const std::string& version_id);
  void deploy(http::Context& c, bool version_from_path);

  std::shared_ptr<MLService> svc_;
  RouteChecks checks_;
};

std::shared_ptr<MLHandler> NewMLHandler(std::shared_ptr<MLService> svc, RouteChecks checks);

void RegisterMLRoutes(http::RouterGroup& g, std::shared_ptr<MLHandler> h);

}  // namespace vantri::caldrin::ml
