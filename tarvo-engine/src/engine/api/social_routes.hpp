// engine/api/social_routes.hpp: the social post routes of the engine API, over
// the social store (control/social_store.hpp) and the composition of posts
// (social/compose.hpp).
//
//   GET    /v1/social/networks, /v1/social/channels      -> {"data": [...]}
//   GET    /v1/social/sidebar                              -> {"counts", "channels"}
//   GET    /v1/social/posts?list= | ?from=&to=              -> {"data": [PostDetail…]}   (62 days at most)
//   POST   /v1/social/posts                                 -> 201 PostDetail   (x-qel-actor names who acted)
//   GET, PATCH, DELETE /v1/social/posts/{id}                -> PostDetail, PostDetail, 204
//   POST   /v1/social/posts/{id}/schedule | post-now | unschedule | cancel | duplicate
//   GET    /v1/social/posts/{id}/events                     -> {"data": [PostEvent…]}
//   POST   /v1/social/posts/{id}/media?name=&width=&height= -> 201 PostDetail   (the image is the body)
//   GET, PATCH, DELETE /v1/social/posts/{id}/media/{media}  -> the image, PostDetail, PostDetail
//   DELETE /v1/social/channels/{id}                         -> 204
//
// Every route answers 403 while social posting is off (the setting
// `social_enabled` is not exactly "on"), before anything is judged. The
// store's errors answer 400, 404, 409 or 500 with the store's sentence; a
// post that is not ready to go out cannot be scheduled (422, its first
// problem). A PostDetail is the post followed by its "previews" and
// "problems", computed anew for every answer.
#pragma once
#include <vector>

#include "engine/api/router.hpp"

namespace tarvo_engine::api::social_routes {

std::vector<Binding> bindings();

}  // namespace tarvo_engine::api::social_routes
