// ingest/run/stop.hpp: why a step of a connector run ended early.
//
//   boost::asio::awaitable<run::Step<std::uint64_t>> read(...) {
//     if (job.stopped()) co_return std::unexpected(run::Stop::canceled());
//     auto sent = co_await client.send(...);
//     if (!sent) co_return std::unexpected(run::Stop::from(sent.error()));  // "canceled" stays canceled
//     …
//   }
//   auto plain = run::stopped(step.error());   // an IngestError for callers that want one
//
// A Stop is a plain value, moved between tasks; it never outlives one run.
#pragma once
#include <expected>
#include <string>
#include <variant>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::run {

class Stop {
 public:
  struct Canceled {
    bool operator==(const Canceled&) const = default;
  };
  // The window being read must be read in smaller parts; `reason` says why.
  struct Split {
    std::string reason;
    bool operator==(const Split&) const = default;
  };

  static Stop canceled() { return Stop(Canceled{}); }
  static Stop split(std::string reason) { return Stop(Split{std::move(reason)}); }
  // The canceled stop for an error of kind canceled (the error is dropped),
  // else the error stop: every failed call becomes a stop this way, so a
  // cancel anywhere ends the run as canceled.
  static Stop from(error::IngestError error);

  bool is_canceled() const { return std::holds_alternative<Canceled>(value_); }
  // The error of an error stop, else null.
  const error::IngestError* error() const { return std::get_if<error::IngestError>(&value_); }
  error::IngestError* error() { return std::get_if<error::IngestError>(&value_); }
  // The reason of a split stop, else null.
  const std::string* split_reason() const {
    const auto* s = std::get_if<Split>(&value_);
    return s ? &s->reason : nullptr;
  }

 private:
  explicit Stop(std::variant<Canceled, error::IngestError, Split> value) : value_(std::move(value)) {}
  std::variant<Canceled, error::IngestError, Split> value_;
};

// The result of a run step: its value or the stop that ended it.
template <class T>
using Step = std::expected<T, Stop>;

// The stop as a plain error: "Canceled." of kind canceled, a split's reason
// of kind internal, an error unchanged.
error::IngestError stopped(const Stop& stop);

}  // namespace tarvo_ingest::run
