#include "ingest/bigquery/service_account_key.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "text/base64.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::bigquery {

using error::ErrorKind;
using error::IngestError;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// An RSA key in the PKCS#8 form only: the PKCS#1 form and other algorithms fail.
Key load_rsa(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, InfoFree> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  Key key(EVP_PKCS82PKEY(info.get()));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

IngestError credential(std::string message) { return IngestError{ErrorKind::Credential, std::move(message)}; }

}  // namespace

std::optional<std::string> pem_der(std::string_view pem) {
  std::string joined;
  std::size_t start = 0;
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = text::trim_unicode(pem.substr(start, end - start));
    if (!line.starts_with("-----")) joined += line;
    start = end + 1;
  }
  return text::from_base64(joined);
}

std::expected<ServiceAccountKey, IngestError> ServiceAccountKey::parse(std::string_view text) {
  if (text.size() > kMaxKeyText) return std::unexpected(credential("Service account JSON is too large."));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(credential("Service account JSON is not valid JSON."));
  auto member = [&](const char* name) -> const std::string* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* type = member("type");
  if (!type || *type != "service_account") {
    return std::unexpected(credential("Service account JSON must have type \"service_account\"."));
  }
  const std::string* project = member("project_id");
  const std::string* private_key = member("private_key");
  const std::string* email = member("client_email");
  if (!project || project->empty() || !private_key || private_key->empty() || !email || email->empty()) {
    return std::unexpected(
        credential("Service account JSON is missing required fields (project_id, private_key, client_email)."));
  }
  auto der = pem_der(*private_key);
  if (!der || !load_rsa(*der)) {
    return std::unexpected(credential("The private_key in the service account JSON could not be read."));
  }
  ServiceAccountKey key;
  key.client_email_ = *email;
  key.project_id_ = *project;
  key.key_der_ = std::move(*der);
  return key;
}

std::expected<std::string, IngestError> ServiceAccountKey::assertion(std::string_view scope, std::string_view audience,
                                                                     std::int64_t now) const {
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["iss"] = client_email_;
  claims["scope"] = std::string(scope);
  claims["aud"] = std::string(audience);
  claims["iat"] = now;
  claims["exp"] = now + 3600;
  std::string input = text::base64url(header.dump()) + "." + text::base64url(claims.dump());
  Key key = load_rsa(key_der_);
  if (!key) return std::unexpected(IngestError{ErrorKind::Internal, "reading GCP service account private key"});
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return std::unexpected(IngestError{ErrorKind::Internal, "signing GCP service account JWT"});
  }
  signature.resize(length);
  return input + "." + text::base64url(signature);
}

}  // namespace tarvo_ingest::bigquery
