// brain/schema.hpp: the statements that create the orchestrator
// store's tables. Every table and index is created only when missing, so a
// batch may run again over a database that already has some of them.
#pragma once
#include <string_view>

namespace tarvo_brain::schema {

// things, links, jobs, job_events, planner_decisions, limits, commands, outbox.
extern const std::string_view kBaseBatch;
// workflow_runs, workflow_steps, workflow_events.
extern const std::string_view kWorkflowBatch;
// alert_deliveries, plane_alert_outbox.
extern const std::string_view kAlertBatch;
// events_outbox, subscriptions, subscription_deliveries.
extern const std::string_view kEventBatch;

}  // namespace tarvo_brain::schema
