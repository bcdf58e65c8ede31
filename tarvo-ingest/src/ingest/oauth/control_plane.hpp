// ingest/oauth/control_plane.hpp: access tokens from the control plane's token
// service, for sources whose sign-in the control plane holds.
//
//   oauth::ControlPlaneToken source{.url = token_url, .api_secret = key};
//   auto tokens = co_await source.access_token(client, "Shop", rejected);
//
// `api_secret` is a secret: it is among the credentials' secret values.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

struct ControlPlaneToken {
  http::Url url;
  std::string api_secret;

  boost::asio::awaitable<std::expected<Tokens, error::IngestError>> access_token(
      const ExchangeClient& client, std::string_view provider, std::optional<std::string> rejected) const;
};

}  // namespace tarvo_ingest::oauth
