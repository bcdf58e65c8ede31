// engine/api/metric_routes.hpp: the routes under /v1/metrics: saved metrics,
// their targets, evaluation and preview, the builder's inputs, the governed
// query and the alert rules with their checks and notices.
//
// Every route reads its path, then its query string, then its JSON body
// (a part that cannot be read is refused before any work), runs its work in
// one closure on the blocking pool and answers: 200 for reads and changes,
// 201 for the three creating routes, 204 with no body for the three deleting
// ones, 404 "Saved metric not found.", "Metric target not found." or "Alert
// rule not found." for a missing item (a target or rule of another metric
// counts as missing). A refused request value is 400 with its sentence; a
// failure of the engine itself (control database, warehouse reader) is an
// internal error, DuckDB running out of memory 503 (so that a read is tried
// once more) and a statement stopped at its limit 408.
#pragma once
#include <vector>

#include "engine/api/api_error.hpp"
#include "engine/api/router.hpp"
#include "engine/metrics/operations.hpp"

namespace decode {
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_engine::metrics {

// The range keys of the evaluate body and the value route's query string,
// and the preview body.
const decode::Struct<EvaluateRequest>& decode_shape(decode::Tag<EvaluateRequest>);
const decode::Struct<PreviewMetricRequest>& decode_shape(decode::Tag<PreviewMetricRequest>);

}  // namespace tarvo_engine::metrics

namespace tarvo_engine::api::metric_routes {

std::vector<Binding> bindings();

// A metric operation's failure as its answer: a refused value 400 with its
// sentence, DuckDB out of memory 503 with the mark that lets a read be
// tried again, a statement stopped at its limit 408, and the engine's own
// failures (control database, catalogue, reader) an internal error.
ApiError error_answer(const metrics::MetricError& e);

}  // namespace tarvo_engine::api::metric_routes
