#include "testkit/service_account/service_account.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "text/base64.hpp"
#include "text/percent.hpp"

namespace tarvo_testkit::service_account {

namespace {

using OJson = nlohmann::ordered_json;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The longest assertion read: a real one is under 1 KB.
constexpr std::size_t kMaxAssertion = 16'384;
// iat and exp: at most an hour apart, and iat no later than a day from now
// (a test's clock may run ahead of the system's while it skips waits).
constexpr std::int64_t kLongestLife = 3600;
constexpr std::int64_t kSkew = 86'400;

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

const std::string* text_member(const OJson& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> whole_member(const OJson& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

bool signed_by(const std::string& public_der, std::string_view input, std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_der.data());
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

std::string from_base64url(std::string_view text, bool& ok) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) standard += c == '-' ? '+' : c == '_' ? '/' : c;
  if (standard.find('=') == std::string::npos) {
    while (standard.size() % 4 != 0) standard += '=';
  }
  auto bytes = text::from_base64(standard);
  ok = bytes.has_value();
  return bytes ? std::move(*bytes) : std::string();
}

std::expected<Account, std::string> issue(std::string_view provider, std::string_view project, std::uint64_t n) {
  Key key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected("OpenSSL could not make an RSA key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("OpenSSL could not write the RSA key");
  }
  char* pem = nullptr;
  long pem_size = BIO_get_mem_data(bio.get(), &pem);
  Account a;
  a.private_pem.assign(pem, static_cast<std::size_t>(pem_size));
  unsigned char* der = nullptr;
  int der_size = i2d_PUBKEY(key.get(), &der);
  if (der_size <= 0) return std::unexpected("OpenSSL could not write the public key");
  a.public_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
  unsigned char id[20];
  if (RAND_bytes(id, sizeof id) != 1) return std::unexpected("OpenSSL had no random bytes");
  a.key_id = hex(id, sizeof id);
  a.email = fmt::format("{}-kit-sa-{:04}@{}.iam.gserviceaccount.com", provider, n, project);
  // The key file as Google's console writes it ("Create and delete service
  // account keys").
  OJson file = OJson::object();
  file["type"] = "service_account";
  file["project_id"] = std::string(project);
  file["private_key_id"] = a.key_id;
  file["private_key"] = a.private_pem;
  file["client_email"] = a.email;
  file["client_id"] = fmt::format("1{:020}", n);
  file["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
  file["token_uri"] = "https://oauth2.googleapis.com/token";
  file["auth_provider_x509_cert_url"] = "https://www.googleapis.com/oauth2/v1/certs";
  file["client_x509_cert_url"] =
      fmt::format("https://www.googleapis.com/robot/v1/metadata/x509/{}", text::percent_encode(a.email));
  file["universe_domain"] = "googleapis.com";
  a.key_json = file.dump(2);
  return a;
}

std::expected<std::string, Refusal> verify(std::string_view assertion, std::span<const Account> accounts,
                                           const Rule& rule, std::int64_t now) {
  auto refused = std::unexpected(Refusal::Refused);
  if (assertion.size() > kMaxAssertion) return refused;
  auto dot1 = assertion.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : assertion.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || assertion.find('.', dot2 + 1) != std::string_view::npos) return refused;
  bool ok_header = false, ok_claims = false, ok_signature = false;
  std::string header_text = from_base64url(assertion.substr(0, dot1), ok_header);
  std::string claims_text = from_base64url(assertion.substr(dot1 + 1, dot2 - dot1 - 1), ok_claims);
  std::string signature = from_base64url(assertion.substr(dot2 + 1), ok_signature);
  if (!ok_header || !ok_claims || !ok_signature || signature.empty()) return refused;
  OJson header = OJson::parse(header_text, nullptr, false);
  OJson claims = OJson::parse(claims_text, nullptr, false);
  if (header.is_discarded() || claims.is_discarded()) return refused;
  const std::string* alg = text_member(header, "alg");
  if (!alg || *alg != "RS256") return refused;
  if (const std::string* typ = text_member(header, "typ"); typ && *typ != "JWT") return refused;
  const std::string* iss = text_member(claims, "iss");
  if (!iss) return refused;
  auto account = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.email == *iss; });
  if (account == accounts.end()) return refused;
  // A key id, when named, must be the account's key.
  if (const std::string* kid = text_member(header, "kid"); kid && *kid != account->key_id) return refused;
  if (!signed_by(account->public_der, assertion.substr(0, dot2), signature)) return refused;
  const std::string* aud = text_member(claims, "aud");
  if (!aud || *aud != rule.audience) return refused;
  auto iat = whole_member(claims, "iat");
  auto exp = whole_member(claims, "exp");
  if (!iat || !exp || *exp <= *iat || *exp - *iat > kLongestLife || *exp <= now || *iat > now + kSkew) {
    return std::unexpected(Refusal::Time);
  }
  const std::string* scope = text_member(claims, "scope");
  if (!scope) return std::unexpected(Refusal::Scope);
  std::size_t scopes = 0;
  std::string_view rest = *scope;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    std::string_view one = rest.substr(0, space);
    if (!one.empty()) {
      if (std::find(rule.scopes.begin(), rule.scopes.end(), one) == rule.scopes.end())
        return std::unexpected(Refusal::Scope);
      ++scopes;
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (scopes == 0) return std::unexpected(Refusal::Scope);
  return *iss;
}

}  // namespace tarvo_testkit::service_account
