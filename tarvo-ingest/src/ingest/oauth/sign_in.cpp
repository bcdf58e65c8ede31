#include "ingest/oauth/sign_in.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> SignIn::token(const ExchangeClient&, std::string_view,
                                                                                std::string_view,
                                                                                std::string_view) const {
  co_return std::unexpected(
      error::IngestError{error::ErrorKind::Internal, "Renewing through the sign-in service is not available yet."});
}

}  // namespace tarvo_ingest::oauth
