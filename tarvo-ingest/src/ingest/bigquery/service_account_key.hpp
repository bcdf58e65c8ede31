// ingest/bigquery/service_account_key.hpp: a Google service-account key and
// the JWT-bearer assertions it signs.
//
//   auto key = bigquery::ServiceAccountKey::parse(key_text);   // the user's key file
//   if (!key) return key.error();                              // "Service account JSON is not valid JSON."
//   auto jwt = key->assertion(scope, audience, now_seconds);   // header.claims.signature, RS256
//
// The key keeps the PKCS#8 DER bytes only and loads the RSA key afresh for
// each assertion, so nothing secret stays loaded between renewals. No error
// message holds any part of the key text. Immutable once parsed; assertions
// may be signed from many threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::bigquery {

// The largest key text read, in bytes.
inline constexpr std::size_t kMaxKeyText = 131'072;

// The DER bytes of a PEM text: marker lines dropped, the rest joined and read
// as strict standard base64; none when that fails.
std::optional<std::string> pem_der(std::string_view pem);

class ServiceAccountKey {
 public:
  // Kind credential on failure; no I/O.
  static std::expected<ServiceAccountKey, error::IngestError> parse(std::string_view text);

  // Claims iss, scope, aud, iat = now, exp = now + 3600, in that order. Kind
  // internal on failure.
  std::expected<std::string, error::IngestError> assertion(std::string_view scope, std::string_view audience,
                                                           std::int64_t now) const;

  const std::string& client_email() const { return client_email_; }
  const std::string& project_id() const { return project_id_; }
  const std::string& key_der() const { return key_der_; }

 private:
  std::string client_email_;
  std::string project_id_;
  std::string key_der_;
};

}  // namespace tarvo_ingest::bigquery
