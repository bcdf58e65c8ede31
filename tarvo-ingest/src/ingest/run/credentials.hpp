// ingest/run/credentials.hpp: the one credentials object of a job, built from
// the manifest's `auth`, the source's settings and secrets and its sign-in.
//
//   auto creds = run::credentials(job);     // shared by every step of the job
//   if (!creds) co_return Stop::from(creds.error());
//   // *creds is null for kinds that sign each request from templates alone
//
// Every authentication URL is rendered, read as an absolute URL and checked
// against the connector's hosts (the listed hosts, and for https the
// rendered templated hosts) before anything is built; with an override origin
// it is then sent there instead, without one a token URL on a private or
// local address literal is refused. The build sends no request: tokens are
// fetched on first use.
//
// Threads: `credentials` may be called from several steps of one job at
// once; the job's slot lock makes the build happen once, and a failed build
// leaves the slot empty so a later call builds again.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/control_plane.hpp"
#include "ingest/oauth/sign_in.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::http {
class Transport;
}
namespace tarvo_ingest::limits {
class Clock;
}
namespace tarvo_ingest::manifest {
struct Manifest;
}
namespace tarvo_ingest::oauth {
class Credentials;
class TokenStore;
}  // namespace tarvo_ingest::oauth
namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::run {

// How a signed-in (`oauth2`) source gets its access token: not at all, from
// the token set kept among its secrets (renewed through the sign-in
// service), or from the sign-in service's token issue.
struct SignInAccess {
  struct None {};
  struct StoredTokens {
    oauth::SignIn service;
  };
  struct ServiceAccess {
    oauth::ControlPlaneToken token;
  };
  std::variant<None, StoredTokens, ServiceAccess> state{None{}};
};

// What the build reads of a job.
struct CredentialSources {
  const manifest::Manifest& manifest;
  const nlohmann::ordered_json& secrets;  // the source's secret values
  const std::optional<http::Url>& override_origin;
  const SignInAccess& access;
  rt::Runtime& runtime;
  // The job's own transport, which `oauth2` renewals use.
  std::shared_ptr<http::Transport> transport;
  std::shared_ptr<oauth::TokenStore> token_store;
  // Expiry and back-off time of the credentials; none: the system's.
  std::shared_ptr<limits::Clock> clock{};
};

template <class T>
using Expected = std::expected<T, error::IngestError>;

struct Job;

// The job's shared credentials: built on the first call, then the same
// object for every later one; null for kinds that need none.
Expected<std::shared_ptr<oauth::Credentials>> credentials(const Job& job);

// Builds the credentials for the kind of `auth`; null for none, api_key,
// bearer and basic. `base_context` is the job's base template context and
// `templated_hosts` the manifest's templated hosts rendered against it.
Expected<std::shared_ptr<oauth::Credentials>> build_credentials(const CredentialSources& sources,
                                                                const template_::Templates& templates,
                                                                const nlohmann::ordered_json& base_context,
                                                                const std::vector<std::string>& templated_hosts);

// One checked authentication URL; `name` is the manifest key messages name
// ("auth.login_url"). Not IP-literal checked.
Expected<http::Url> auth_url(const CredentialSources& sources, const template_::Templates& templates,
                             const nlohmann::ordered_json& context, const std::vector<std::string>& templated_hosts,
                             std::string_view name, std::string_view text);

}  // namespace tarvo_ingest::run
