// The administrators' routes over the bindings of Feishu users to suite
// users:
//   GET    /feishu/bindings
//   PUT    /feishu/bindings/:open_id   {"username": "..."}
//   DELETE /feishu/bindings/:open_id
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/feishu/store.h"

namespace vantri::ostrel::feishu {

class BindingHandler {
 public:
  BindingHandler(db::Database db, log::Logger logger);
  static void RegisterRoutes(http::RouterGroup& admin, std::shared_ptr<BindingHandler> h);

  void List(http::Context& c) const;
  void Put(http::Context& c) const;     // 404 "用户不存在: <name>" for an unknown name
  void Delete(http::Context& c) const;  // 404 when there is no binding

 private:
  db::Database db;
  log::Logger logger;
};

}  // namespace vantri::ostrel::feishu
