// The cron triggers of published workflows. Each one is the job
// "workflow:<id>" of a platform scheduler of its own over the shared
// scheduler tables (attached by the first Reload); before that, or when the
// tables cannot be migrated, entries go to a fallback runner that takes five
// fields or a descriptor. A fire that finds the previous run of the same
// workflow still going is dropped. Cron workflows that other instances
// publish later are taken up from the stored jobs.
//
//   CronScheduler cron(logger, [svc](const ctx::Context& c, const std::string& id, const Json& data) {
//     svc->RunCron(c, id, data);
//   });
//   cron.Start();
//   VT_CHECK(cron.Reload(ctx, &db));      // every published cron workflow
//   VT_CHECK(cron.Register(&definition)); // on publish
//   cron.Unregister(id);                  // on unpublish
//   cron.Stop();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_workflow.h"
#include "platform/scheduler/clock.h"
#include "platform/scheduler/cron_runner.h"
#include "platform/scheduler/scheduler.h"

namespace vantri::ostrel::workflow {

// (context, workflow id, trigger data); runs the workflow to its end.
using CronRunFunc = std::function<void(const ctx::Context&, const std::string& workflow_id, const Json& data)>;

// The job name of a workflow's cron trigger.
std::string CronJobName(const std::string& workflow_id);

// The moment as RFC 3339 text on the machine's local clock, with seconds
// and the zone offset ("Z" for a zero offset).
std::string LocalRFC3339(Time t);

class CronScheduler {
 public:
  // The clock drives both runners (tests move one by hand); the product
  // names the scheduler rows the jobs share.
  CronScheduler(log::Logger logger, CronRunFunc run, std::shared_ptr<const scheduler::Clock> clock = nullptr,
                std::string product = "ostrel");
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Runs are marked with this process's id, so that no instance starts a
  // workflow's cron run while another's still goes.
  void SetRegistry(std::shared_ptr<const instance::Registry> registry);
  void Start();
  // Attaches the platform scheduler (first call) and registers every
  // published cron workflow; a null database does nothing.
  Status Reload(const ctx::Context& c, const db::Database* db);
  // A published definition with a cron trigger; anything else is left alone.
  Status Register(const model::WorkflowDefinition* def);
  void Unregister(const std::string& workflow_id);
  std::vector<std::string> Entries() const;
  void Stop();

  // The attached platform scheduler, or null.
  std::shared_ptr<scheduler::Scheduler> Platform() const;

 private:
  Status attach(const db::Database& db);
  scheduler::JobFunc cronJob(const std::string& workflow_id, const std::string& expr) const;
  void fire(const ctx::Context& c, const std::string& workflow_id, const std::string& expr,
            const std::string& run_id) const;

  log::Logger logger_;
  CronRunFunc run_;
  std::shared_ptr<const scheduler::Clock> clock_;
  std::string product_;
  std::unique_ptr<scheduler::CronRunner> fallback_;

  mutable std::mutex mu_;
  std::map<std::string, int> entries_;  // workflow id -> fallback entry
  std::set<std::string> names_;
  std::shared_ptr<scheduler::Scheduler> platform_;
  std::shared_ptr<const instance::Registry> registry_;
  bool started_ = false;
};

}  // namespace vantri::ostrel::workflow
