#include "engine/api/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/api/app_routes.hpp"
#include "engine/api/attribution_routes.hpp"
#include "engine/api/chat_routes.hpp"
#include "engine/api/decision_routes.hpp"
#include "engine/api/destination_routes.hpp"
#include "engine/api/google_ads_publish_routes.hpp"
#include "engine/api/google_ads_routes.hpp"
#include "engine/api/identity_routes.hpp"
#include "engine/api/job_routes.hpp"
#include "engine/api/mcp_server_routes.hpp"
#include "engine/api/memory_routes.hpp"
#include "engine/api/metric_routes.hpp"
#include "engine/api/quality_routes.hpp"
#include "engine/api/query_routes.hpp"
#include "engine/api/read_retry.hpp"
#include "engine/api/report_routes.hpp"
#include "engine/api/route_table.hpp"
#include "engine/api/semantic_mapping_routes.hpp"
#include "engine/api/sign_in_routes.hpp"
#include "engine/api/social_routes.hpp"
#include "engine/api/source_routes.hpp"
#include "engine/api/status_routes.hpp"
#include "engine/api/studio_routes.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/api/task_routes.hpp"
#include "engine/api/update_routes.hpp"
#include "engine/api/usage_routes.hpp"
#include "engine/api/workspace_connector_routes.hpp"
#include "engine/state/engine_state.hpp"
#include "rt/runtime.hpp"
#include "rt/sharded_ptr.hpp"
#include "slog/slog.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api {

namespace {

// Bodies up to this size are read where the request arrived; reading one
// costs well under a millisecond.
constexpr std::size_t kWorkerBodyBytes = 16 * 1024;

struct Entry {
  std::string_view pattern;
  std::vector<std::string_view> param_names;  // in path order
  std::vector<std::string_view> methods;      // in binding order
  std::vector<Handler> handlers;              // one per method
  std::vector<Immediate> immediates;          // one per method; none for most
  std::vector<std::size_t> limits;            // one per method
  std::string allow;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  Entry* entry = nullptr;
};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::map<std::string_view, std::vector<Binding>> family_bindings() {
  std::map<std::string_view, std::vector<Binding>> by_family;
  by_family["app_routes"] = app_routes::bindings();
  by_family["attribution_routes"] = attribution_routes::bindings();
  by_family["chat_routes"] = chat_routes::bindings();
  by_family["decision_routes"] = decision_routes::bindings();
  by_family["destination_routes"] = destination_routes::bindings();
  by_family["google_ads_routes"] = google_ads_routes::bindings();
  for (auto& b : google_ads_publish_routes::bindings()) by_family["google_ads_routes"].push_back(std::move(b));
  by_family["identity_routes"] = identity_routes::bindings();
  by_family["job_routes"] = job_routes::bindings();
  by_family["mcp_server_routes"] = mcp_server_routes::bindings();
  by_family["memory_routes"] = memory_routes::bindings();
  by_family["metric_routes"] = metric_routes::bindings();
  by_family["quality_routes"] = quality_routes::bindings();
  by_family["query_routes"] = query_routes::bindings();
  by_family["report_routes"] = report_routes::bindings();
  by_family["semantic_mapping_routes"] = semantic_mapping_routes::bindings();
  by_family["sign_in_routes"] = sign_in_routes::bindings();
  by_family["social_routes"] = social_routes::bindings();
  by_family["source_routes"] = source_routes::bindings();
  by_family["status_routes"] = status_routes();
  by_family["studio_routes"] = studio_routes::bindings();
  by_family["sync_routes"] = sync_routes::bindings();
  by_family["task_routes"] = task_routes::bindings();
  by_family["update_routes"] = update_routes();
  by_family["usage_routes"] = usage_routes::bindings();
  by_family["workspace_connector_routes"] = workspace_connector_routes::bindings();
  return by_family;
}

[[noreturn]] void broken_table(std::string_view what) {
  std::fprintf(stderr, "the route table is broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

class Index {
 public:
  Index() {
    auto families = family_bindings();
    for (const auto& family : route_table()) {
      auto& supplied = families[family.module];
      for (const auto& route : family.routes) {
        auto& entry = entries_.emplace_back(std::make_unique<Entry>());
        entry->pattern = route.path;
        Node* node = &root_;
        for (auto segment : split(route.path)) {
          if (is_param(segment)) {
            entry->param_names.push_back(segment.substr(1, segment.size() - 2));
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
          } else {
            auto& child = node->literals[std::string(segment)];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
          }
        }
        if (node->entry) broken_table(route.path);
        node->entry = entry.get();
        for (auto method : route.methods) {
          Handler handler = not_available;
          Immediate immediate = nullptr;
          for (auto& b : supplied) {
            if (b.method == method && b.path == route.path && (b.handler || b.immediate)) {
              if (b.immediate && !entry->param_names.empty()) broken_table(route.path);
              handler = b.handler;
              immediate = b.immediate;
              // The handler of an immediate answer, for a request that does
              // not take the router's short way (a large body).
              if (immediate && !handler)
                handler = [immediate](Call call) { call.answer(immediate(*call.state, call.request)); };
              b.handler = nullptr;
              b.immediate = nullptr;
              ++counts_.built;
            }
          }
          entry->methods.push_back(method);
          entry->handlers.push_back(std::move(handler));
          entry->immediates.push_back(immediate);
          entry->limits.push_back(binding_body_limit(method, route.path));
          if (!entry->allow.empty()) entry->allow += ",";
          entry->allow += method;
          if (method == "GET") entry->allow += ",HEAD";
          ++counts_.bindings;
        }
        ++counts_.paths;
      }
      // A family's handler for a binding the table does not have would never
      // be reached: that is a mistake in the code, found at start-up.
      for (const auto& b : supplied) {
        if (b.handler || b.immediate) broken_table(b.path);
      }
    }
  }

  // The segments are those `split` gives, taken one by one from the path.
  // Each thread keeps the last path it matched when that path has no
  // parameters: a client asks one route again and again (the status route
  // before nearly every call), and each request is matched more than once.
  const Entry* match(std::string_view path, std::vector<std::string_view>& raw) const {
    if (path.empty() || path.front() != '/') return nullptr;
    struct Last {
      const Index* index = nullptr;
      std::string path;
      const Entry* entry = nullptr;
    };
    thread_local Last last;
    if (last.index == this && path == last.path) return last.entry;
    const Entry* entry = match(root_, path.substr(1), false, raw);
    if (entry && entry->param_names.empty()) {
      last.index = this;
      last.path.assign(path);
      last.entry = entry;
    }
    return entry;
  }

  RouterCounts counts() const { return counts_; }

 private:
  // `rest`: the segments still to match, joined by "/"; `done` once none is
  // left.
  const Entry* match(const Node& node, std::string_view rest, bool done, std::vector<std::string_view>& raw) const {
    if (done) return node.entry;
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    auto next = last ? std::string_view{} : rest.substr(slash + 1);
    if (auto it = node.literals.find(segment); it != node.literals.end()) {
      if (const Entry* e = match(*it->second, next, last, raw)) return e;
    }
    if (node.param && !segment.empty()) {
      raw.push_back(segment);
      if (const Entry* e = match(*node.param, next, last, raw)) return e;
      raw.pop_back();
    }
    return nullptr;
  }

  Node root_;
  std::vector<std::unique_ptr<Entry>> entries_;
  RouterCounts counts_;
};

const Index& index() {
  static const Index built;
  return built;
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::optional<std::size_t> method_slot(const Entry& entry, std::string_view method) {
  for (std::size_t i = 0; i < entry.methods.size(); ++i) {
    if (entry.methods[i] == method) return i;
  }
  if (method == "HEAD") return method_slot(entry, "GET");
  return std::nullopt;
}

struct Matched {
  const Entry* entry = nullptr;
  std::vector<std::string_view> raw;
};

Matched find(std::string_view target) {
  Matched m;
  m.entry = index().match(path_of(target), m.raw);
  return m;
}

std::optional<std::string_view> decode_params(const Entry& entry, const std::vector<std::string_view>& raw,
                                              std::vector<PathParam>& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto value = text::percent_decode(raw[i]);
    if (!text::valid_utf8(value)) return entry.param_names[i];
    out.push_back({entry.param_names[i], std::move(value)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<RouteMatch> match_route(std::string_view target) {
  auto m = find(target);
  if (!m.entry) return std::nullopt;
  RouteMatch r;
  r.pattern = m.entry->pattern;
  r.invalid_param = decode_params(*m.entry, m.raw, r.params);
  return r;
}

RouterCounts router_counts() { return index().counts(); }

std::size_t body_limit(std::string_view method, std::string_view target) {
  auto m = find(target);
  if (!m.entry) return kDefaultBodyLimit;
  auto slot = method_slot(*m.entry, method);
  return slot ? m.entry->limits[*slot] : kDefaultBodyLimit;
}

rt::http::Response body_over_limit(std::string_view method, std::string_view target) {
  if (read_retry::is_read(method, target)) return ApiError(413, "the request is too large").into_response();
  return rt::http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

rt::http::Handler router(std::shared_ptr<EngineState> state) {
  return router(std::move(state), [] { return std::chrono::steady_clock::now(); });
}

rt::http::Handler router(std::shared_ptr<EngineState> state, MonotonicClock clock) {
  const Index& idx = index();
  // Path matching, method selection and the handler: what the read retry
  // may run twice for one request.
  auto dispatch = std::make_shared<const rt::http::Handler>(
      [states = rt::ShardedPtr<EngineState>(state), &idx](rt::http::Request&& req, rt::http::Reply answer) {
        const auto& state = states.mine();
        Matched m;
        m.entry = idx.match(path_of(req.target), m.raw);
        if (!m.entry) {
          answer(ApiError::unknown_endpoint().into_response());
          return;
        }
        auto slot = method_slot(*m.entry, req.method);
        if (!slot) {
          rt::http::Response refused;
          refused.status = 405;
          refused.headers.push_back({"Allow", m.entry->allow});
          answer(std::move(refused));
          return;
        }
        Call call;
        if (auto invalid = decode_params(*m.entry, m.raw, call.params)) {
          answer(plain_refusal(400, "Invalid URL: Invalid UTF-8 in `" + std::string(*invalid) + "`"));
          return;
        }
        call.state = state;
        call.request = std::move(req);
        call.route = m.entry->pattern;
        call.reply = std::move(answer);
        const Handler& handler = m.entry->handlers[*slot];
        if (call.request.body.size() > kWorkerBodyBytes) {
          // Reading a body takes time in proportion to its size: a large one
          // is read on the blocking pool, so it never holds an async worker
          // that other requests are waiting for.
          state->runtime().spawn_blocking([&handler, call = std::move(call)]() mutable {
            slog::Span span("request", {slog::str("method", call.request.method), slog::str("route", call.route)});
            handler(std::move(call));
          });
          return;
        }
        handler(std::move(call));
      });
  return
      [state = std::move(state), clock = std::move(clock), &idx,
       dispatches = rt::ShardedPtr<const rt::http::Handler>(dispatch)](rt::http::Request&& req, rt::http::Reply reply) {
        std::vector<std::string_view> raw;
        const Entry* entry = idx.match(path_of(req.target), raw);
        std::string_view route = entry ? entry->pattern : std::string_view("unknown route");
        const auto start = clock();
        // The out-of-memory mark is for the engine alone; the answer is logged
        // as log_requests logs it.
        auto logged = [&](rt::http::Reply to) -> rt::http::Reply {
          return [method = req.method, route, reply = std::move(to), clock, start](rt::http::Response response) {
            strip_out_of_memory_mark(response);
            log_outcome(method, route, response.status,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start));
            reply(std::move(response));
          };
        };
        RequestScope scope(req.method, route);
        // An immediate answer goes to the connection as the wrapped reply
        // would give it, with nothing made for this request on the way; only
        // a read that ran out of memory takes the read retry's way.
        if (entry && req.body.size() <= kWorkerBodyBytes) {
          if (auto slot = method_slot(*entry, req.method); slot && entry->immediates[*slot]) {
            auto outcome = entry->immediates[*slot](*state, req);
            rt::http::Response response = outcome ? std::move(*outcome) : outcome.error().into_response();
            if (has_out_of_memory_mark(response) && read_retry::is_read(req.method, req.target)) {
              auto answer = logged(std::move(reply));
              read_retry::repeat_once(state->runtime(), std::move(req), std::move(answer), dispatches.mine());
              return;
            }
            strip_out_of_memory_mark(response);
            log_outcome(req.method, route, response.status,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start));
            reply(std::move(response));
            return;
          }
        }
        auto answer = logged(std::move(reply));
        read_retry::retry_out_of_memory(state->runtime(), std::move(req), std::move(answer), dispatches.mine());
      };
}

}  // namespace tarvo_engine::api
