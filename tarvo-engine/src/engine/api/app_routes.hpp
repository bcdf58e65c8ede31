// engine/api/app_routes.hpp: GET /v1/apps, GET and PATCH /v1/apps/{id}, GET
// /v1/apps/{id}/operations, POST /v1/apps/{id}/execute and POST
// /v1/apps/{id}/sources and /destinations: connected apps, what AI tools may
// do with each, and the operations they may run on it.
//
// `{id}` is an app's id or the id of its linked source or destination. Every
// handler reads its body first and does its database, secret-store and
// warehouse work on the blocking pool. An unknown app answers 404 "App not
// found."; a database failure 500. Changing an app's agent access is the
// person at the app's alone: an AI tool's change answers 403. Operations run
// under the app's agent access; the syncs, which need the user's approval,
// run only with `approved` or as a dry run. The actions of the linked
// destination's file are operations too, run by the destination's action
// runner with its own approval rule.
#pragma once
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"

namespace tarvo_engine::api::app_routes {

std::vector<Binding> bindings();

void list(Call call);
void show(Call call);
void update(Call call);
void operations(Call call);
void execute(Call call);
void create_source(Call call);
void create_destination(Call call);

}  // namespace tarvo_engine::api::app_routes
