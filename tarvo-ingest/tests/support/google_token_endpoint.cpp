#include "google_token_endpoint.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ingest/http/form.hpp"

namespace test_support {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestServiceAccount::TestServiceAccount(std::string client_email) : email_(std::move(client_email)) {
  key_ = EVP_RSA_gen(2048);
  if (!key_) throw std::runtime_error("could not make a test RSA key");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  pem_ = bio_text(bio);
}

TestServiceAccount::~TestServiceAccount() { EVP_PKEY_free(key_); }

std::string TestServiceAccount::key_json() const {
  nlohmann::ordered_json key = {{"type", "service_account"}, {"project_id", "project-1"},
                                {"private_key_id", "k1"},    {"private_key", pem_},
                                {"client_email", email_},    {"token_uri", GoogleTokenEndpoint::kAudience}};
  return key.dump();
}

std::string TestServiceAccount::pkcs1_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4) b64 += '=';
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::optional<nlohmann::ordered_json> jwt_part(std::string_view jwt, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = jwt.find('.', start);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
  }
  std::size_t end = jwt.find('.', start);
  auto bytes = base64url_decode(jwt.substr(start, end == std::string_view::npos ? end : end - start));
  if (!bytes) return std::nullopt;
  auto doc = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

bool TestServiceAccount::verifies(std::string_view jwt) const {
  std::size_t last = jwt.rfind('.');
  if (last == std::string_view::npos) return false;
  auto signature = base64url_decode(jwt.substr(last + 1));
  if (!signature) return false;
  std::string_view input = jwt.substr(0, last);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

GoogleTokenEndpoint::GoogleTokenEndpoint(const TestServiceAccount& account, const TestAuthority* tls)
    : account_(account), provider_(tls) {
  provider_.script([this](const Call& c) {
    auto refused = Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
    if (c.method != "POST" || c.path != "/token") return Reply{.status = 404};
    std::string grant, assertion;
    for (auto& [k, v] : tarvo_ingest::http::form_pairs(c.body)) {
      if (k == "grant_type") grant = v;
      if (k == "assertion") assertion = v;
    }
    if (grant != "urn:ietf:params:oauth:grant-type:jwt-bearer" || !account_.verifies(assertion)) return refused;
    auto header = jwt_part(assertion, 0);
    auto claims = jwt_part(assertion, 1);
    if (!header || !claims || (*header)["alg"] != "RS256" || (*claims)["aud"] != kAudience) return refused;
    std::lock_guard l(mutex_);
    assertions_.push_back(*claims);
    return reply_;
  });
}

void GoogleTokenEndpoint::answer(Reply reply) {
  std::lock_guard l(mutex_);
  reply_ = std::move(reply);
}

std::vector<nlohmann::ordered_json> GoogleTokenEndpoint::assertions() const {
  std::lock_guard l(mutex_);
  return assertions_;
}

}  // namespace test_support
