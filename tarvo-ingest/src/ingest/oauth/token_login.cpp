#include "ingest/oauth/token_login.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token_login_renew(const CredentialKind::TokenLogin&,
                                                                                    const ExchangeClient&,
                                                                                    std::string_view,
                                                                                    std::string_view) {
  co_return std::unexpected(error::IngestError{error::ErrorKind::Internal, "Token login is not available yet."});
}

}  // namespace tarvo_ingest::oauth
