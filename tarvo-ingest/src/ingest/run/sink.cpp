#include "ingest/run/sink.hpp"

namespace tarvo_ingest::run {

boost::asio::awaitable<std::expected<std::optional<CommittedCursor>, error::IngestError>> Sink::committed_cursor(
    SinkTarget&) {
  co_return std::optional<CommittedCursor>{};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, error::IngestError>> Sink::committed_file_mark(
    SinkTarget&) {
  co_return std::optional<std::string>{};
}

}  // namespace tarvo_ingest::run
