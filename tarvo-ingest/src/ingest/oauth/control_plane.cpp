#include "ingest/oauth/control_plane.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> ControlPlaneToken::access_token(
    const ExchangeClient&, std::string_view, std::optional<std::string>) const {
  co_return std::unexpected(
      error::IngestError{error::ErrorKind::Internal, "Tokens from the control plane are not available yet."});
}

}  // namespace tarvo_ingest::oauth
