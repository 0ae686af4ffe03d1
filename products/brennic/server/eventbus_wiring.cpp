/*
 * Connects event producers to one shared bus and exposes the stored log over HTTP. BuildEventBus
 * returns the bus without storing it in the server, while publishGraphEvent reads s.eventBus on
 * each call, so events are dropped until that field is set. Fusion events take the other path,
 * through an adapter that holds its own share of the bus.
 */
#include "products/brennic/server/eventbus_wiring.h"

#include "platform/http/context.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

class busPublisher final : public fusion::EventPublisher {
 public:
  explicit busPublisher(std::shared_ptr<eventbus::Bus> bus) : bus_(std::move(bus)) {}
  Status Publish(const ctx::Context& c, const fusion::Event& e) override {
    return bus_->Publish(c, {.Topic = e.Topic, .Type = e.Topic, .Payload = e.Payload, .Source = e.Source});
  }

 private:
  std::shared_ptr<eventbus::Bus> bus_;
};

}  // namespace

std::shared_ptr<eventbus::Bus> BuildEventBus(Server& s) {
  auto bus = std::make_shared<eventbus::Bus>();
  // Without a database the bus still accepts events; only the persistence subscriptions are left
  // out.
  if (!s.db) return bus;
  auto persist = eventbus::NewPersistHandler(s.db, s.logger);
  const ctx::Context bg = ctx::Background();
  for (const auto& topic : eventbus::DomainTopics()) {
    if (auto sub = bus->Subscribe(bg, topic, persist); !sub)
      s.logger.Warn("Brennic 领域事件持久化订阅失败", {{"topic", topic}, {"error", ErrorText(sub.error())}});
  }
  return bus;
}

std::shared_ptr<fusion::EventPublisher> FusionPublisher(const std::shared_ptr<eventbus::Bus>& bus) {
  // A null result spares callers an adapter whose Publish would dereference a null bus.
  if (!bus) return nullptr;
  return std::make_shared<busPublisher>(bus);
}

void publishGraphEvent(Server& s, const ctx::Context& c, const std::string& topic, Json payload) {
  if (!s.eventBus) return;
  auto st = s.eventBus->Publish(c, {.Topic = topic, .Type = topic, .Payload = std::move(payload), .Source = "graph"});
  if (!st) s.logger.Warn(c, "Brennic 图领域事件发布失败", {{"topic", topic}, {"error", ErrorText(st.error())}});
}

void RegisterEventLogRoutes(Server& s, http::RouterGroup& tok) {
  // The gate captures the server by reference, so s must outlive the routes.
  eventbus::RegisterRoutes(tok, s.db, {.admin_gate = [&s](http::Context& c) { s.adminMiddleware(c); }});
}

}  // namespace vantri::brennic::server
