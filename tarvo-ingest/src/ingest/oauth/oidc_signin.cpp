#include "ingest/oauth/oidc_signin.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> oidc_signin_renew(const CredentialKind::OidcSignin&,
                                                                                    const ExchangeClient&,
                                                                                    std::string_view,
                                                                                    std::string_view) {
  co_return std::unexpected(
      error::IngestError{error::ErrorKind::Internal, "Signing in again without a browser is not available yet."});
}

}  // namespace tarvo_ingest::oauth
