#include "engine/api/async_handler.hpp"

#include <exception>
#include <utility>

#include "errs/error.hpp"

namespace tarvo_engine::api {

void async(Call call, std::function<boost::asio::awaitable<Outcome>(Call&)> work) {
  auto& runtime = call.state->runtime();
  auto task = [](Call call,
                 std::function<boost::asio::awaitable<Outcome>(Call&)> work) -> boost::asio::awaitable<void> {
    Outcome outcome = std::unexpected(ApiError(500, "the request stopped"));
    try {
      outcome = co_await work(call);
    } catch (const std::exception& e) {
      outcome = std::unexpected(ApiError::internal(errs::Error(e.what())));
    }
    call.answer(std::move(outcome));
  };
  rt::co_spawn_detached(runtime, task(std::move(call), std::move(work)));
}

}  // namespace tarvo_engine::api
