// An ACME CA in memory, for tests: an HttpClient whose answers are a CA's. It checks what a
// real CA checks (nonces, JWS signatures, the url, jwk or kid, the key authorization a
// challenge proves, the CSR's names and signature) and issues real certificates from a CA key
// of its own, so the client and the manager run the whole protocol without a socket.
// Header-only, for test binaries.
#pragma once

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "acme/http.h"
#include "acme/jws.h"
#include "acme/ossl.h"

namespace porch::acme::testing {

using nlohmann::json;

// Base64url by hand again, so a fault in the client's own encoder cannot hide in the check.
inline std::string decodeB64Url(const std::string& in) {
  std::string s = in;
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  for (std::size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The public key of a P-256 JWK.
inline ossl::Pkey keyOfJwk(const json& jwk) {
  if (jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") return nullptr;
  std::string x = decodeB64Url(jwk.value("x", "")), y = decodeB64Url(jwk.value("y", ""));
  if (x.size() != 32 || y.size() != 32) return nullptr;
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ossl::Pkey(key);
}

// Whether sig (r||s, 64 bytes) is key's ES256 signature of data.
inline bool verifyEs256(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  if (sig.size() != 64) return false;
  ossl::EcdsaSig s(ECDSA_SIG_new());
  ECDSA_SIG_set0(s.get(),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s.get(), &der);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(len),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// RFC 7638 by the book: the required members, sorted, no blanks (nlohmann sorts keys).
inline std::string thumbprintOf(const json& jwk) {
  json canonical = {{"crv", jwk["crv"]}, {"kty", jwk["kty"]}, {"x", jwk["x"]}, {"y", jwk["y"]}};
  return Base64Url(Sha256(canonical.dump()));
}

// The hash a TLS-ALPN-01 certificate proves, read with OpenSSL alone; empty when the
// certificate lacks a critical acmeIdentifier extension or names something else than name.
inline std::string alpnProof(const std::string& certPem, const std::string& name) {
  ossl::Bio bio = ossl::MemoryBio(certPem);
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return {};
  ossl::Asn1Object oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int at = X509_get_ext_by_OBJ(cert.get(), oid.get(), -1);
  if (at < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  if (X509_EXTENSION_get_critical(ext) != 1) return {};
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  const unsigned char* p = ASN1_STRING_get0_data(data);
  ossl::Asn1Octets inner(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(data)));
  if (!inner) return {};
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  bool named = gens != nullptr && sk_GENERAL_NAME_num(gens) == 1 &&
               sk_GENERAL_NAME_value(gens, 0)->type == GEN_DNS &&
               std::string(reinterpret_cast<const char*>(
                   ASN1_STRING_get0_data(sk_GENERAL_NAME_value(gens, 0)->d.dNSName))) == name;
  GENERAL_NAMES_free(gens);
  if (!named) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                     static_cast<std::size_t>(ASN1_STRING_length(inner.get())));
}

class FakeCa final : public HttpClient {
 public:
  static constexpr const char* kDirectory = "https://ca.test/dir";

  // What the CA finds when it checks a challenge: (type, name, token, expected key
  // authorization) -> passed. The default passes nothing.
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      validate = [](auto&&...) { return false; };

  // Knobs a test turns.
  int rejectNextNonces = 0;            // valid nonces answered with badNonce
  bool down = false;                   // every call fails as if the CA were unreachable
  int rateLimitOrders = 0;             // newOrder answers rateLimited this many times
  int retryAfterSeconds = 0;           // the Retry-After of those answers
  std::int64_t lifetime = 90 * 86400;  // of issued certificates
  std::int64_t backdate = 0;           // notBefore this many seconds in the past
  bool offerRenewalInfo = false;
  json renewalWindow;  // {"start":…, "end":…} for every certificate
  std::set<std::string> offered = {"http-01", "tls-alpn-01", "dns-01"};

  // What happened, for assertions.
  int accountsCreated = 0;
  int ordersCreated = 0;
  int badNoncesSent = 0;
  std::vector<std::string> log;  // "POST url" / "GET url" / "HEAD url"

  FakeCa() {
    caKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    caCert_.reset(X509_new());
    X509_set_version(caCert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(caCert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(caCert_.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(caCert_.get()), 3650L * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(caCert_.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake ca"), -1, -1, 0);
    X509_set_issuer_name(caCert_.get(), X509_get_subject_name(caCert_.get()));
    X509_set_pubkey(caCert_.get(), caKey_.get());
    addExt(caCert_.get(), caCert_.get(), NID_subject_key_identifier, "hash");
    X509_sign(caCert_.get(), caKey_.get(), EVP_sha256());
  }

  // The CA loses every account (as a test CA does when it restarts).
  void ForgetAccounts() {
    std::lock_guard lock(mu_);
    accounts_.clear();
  }

  std::string CaPem() const {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), caCert_.get());
    return ossl::BioText(bio.get());
  }

  // A certificate for names from the CA, with the key it is for, as an issued one would be.
  std::pair<std::string, std::string> Issue(const std::vector<std::string>& names,
                                            std::int64_t notBeforeAgo, std::int64_t validFor) {
    ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::string chain = sign(key.get(), names, notBeforeAgo, validFor);
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {chain, ossl::BioText(bio.get())};
  }

  Result<HttpResponse> Get(const std::string& url) override {
    std::lock_guard lock(mu_);
    log.push_back("GET " + url);
    if (down) return Fail(url + ": Connection refused");
    if (url == kDirectory) {
      json d = {{"newNonce", base("new-nonce")},
                {"newAccount", base("new-acct")},
                {"newOrder", base("new-order")}};
      if (offerRenewalInfo) d["renewalInfo"] = base("renewal-info/");
      return answer(200, d);
    }
    if (url.starts_with(base("renewal-info/"))) {
      HttpResponse r = answer(200, json{{"suggestedWindow", renewalWindow}});
      r.headers["retry-after"] = "21600";
      return r;
    }
    return answer(404, problem("malformed", "no such resource"));
  }

  Result<HttpResponse> Head(const std::string& url) override {
    std::lock_guard lock(mu_);
    log.push_back("HEAD " + url);
    if (down) return Fail(url + ": Connection refused");
    HttpResponse r;
    r.status = url == base("new-nonce") ? 200 : 404;
    r.headers["replay-nonce"] = freshNonce();
    return r;
  }

  Result<HttpResponse> Post(const std::string& url, std::string_view body) override {
    std::lock_guard lock(mu_);
    log.push_back("POST " + url);
    if (down) return Fail(url + ": Connection refused");
    json jws = json::parse(body, nullptr, false);
    if (!jws.is_object()) return answer(400, problem("malformed", "not JSON"));
    json header = json::parse(decodeB64Url(jws.value("protected", "")), nullptr, false);
    std::string payloadText = decodeB64Url(jws.value("payload", ""));
    if (!header.is_object() || header.value("alg", "") != "ES256") {
      return answer(400, problem("badSignatureAlgorithm", "ES256 only"));
    }
    std::string nonce = header.value("nonce", "");
    if (!nonces_.erase(nonce)) return answer(400, problem("badNonce", "unknown nonce"));
    if (rejectNextNonces > 0) {
      --rejectNextNonces;
      ++badNoncesSent;
      return answer(400, problem("badNonce", "nonce refused for the test"));
    }
    if (header.value("url", "") != url) return answer(401, problem("unauthorized", "url"));
    bool hasJwk = header.contains("jwk"), hasKid = header.contains("kid");
    if (hasJwk == hasKid) return answer(400, problem("malformed", "jwk xor kid"));
    json jwk;
    std::string accountUrl;
    if (hasKid) {
      accountUrl = header.value("kid", "");
      auto it = accounts_.find(accountUrl);
      if (it == accounts_.end()) {
        return answer(400, problem("accountDoesNotExist", "no account " + accountUrl));
      }
      jwk = it->second;
    } else {
      if (url != base("new-acct")) return answer(400, problem("malformed", "kid expected"));
      jwk = header["jwk"];
    }
    ossl::Pkey key = keyOfJwk(jwk);
    if (!key || !verifyEs256(key.get(), jws.value("protected", "") + "." + jws.value("payload", ""),
                             decodeB64Url(jws.value("signature", "")))) {
      return answer(403, problem("unauthorized", "bad signature"));
    }
    json payload = payloadText.empty() ? json() : json::parse(payloadText, nullptr, false);
    if (!payloadText.empty() && payload.is_discarded()) {
      return answer(400, problem("malformed", "payload not JSON"));
    }
    if (url == base("new-acct")) return newAccount(jwk, payload);
    if (url == base("new-order")) return newOrder(accountUrl, payload);
    return resource(url, jwk, payloadText.empty(), payload);
  }

 private:
  std::string base(const std::string& path) const { return "https://ca.test/" + path; }

  static void addExt(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  std::string sign(EVP_PKEY* pub, const std::vector<std::string>& names, std::int64_t ago,
                   std::int64_t validFor) {
    ossl::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -ago);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validFor - ago);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert_.get()));
    X509_set_pubkey(cert.get(), pub);
    std::string san;
    for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    addExt(caCert_.get(), cert.get(), NID_subject_alt_name, san.c_str());
    addExt(caCert_.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(cert.get(), caKey_.get(), EVP_sha256());
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    PEM_write_bio_X509(bio.get(), caCert_.get());
    return ossl::BioText(bio.get());
  }

  std::string freshNonce() {
    std::string n = "nonce-" + std::to_string(++nonceCount_);
    nonces_.insert(n);
    return n;
  }

  static json problem(const std::string& type, const std::string& detail) {
    return {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}};
  }

  HttpResponse answer(int status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump();
    r.headers["replay-nonce"] = freshNonce();
    r.headers["content-type"] = status >= 400 ? "application/problem+json" : "application/json";
    return r;
  }

  HttpResponse newAccount(const json& jwk, const json& payload) {
    if (!payload.is_object() || payload.value("termsOfServiceAgreed", false) != true) {
      return answer(400, problem("malformed", "terms not agreed"));
    }
    std::string thumb = thumbprintOf(jwk);
    for (const auto& [u, k] : accounts_) {
      if (thumbprintOf(k) == thumb) {
        HttpResponse r = answer(200, json{{"status", "valid"}});
        r.headers["location"] = u;
        return r;
      }
    }
    std::string u = base("acct/" + std::to_string(++accountCount_));
    accounts_[u] = jwk;
    ++accountsCreated;
    HttpResponse r = answer(201, json{{"status", "valid"}});
    r.headers["location"] = u;
    return r;
  }

  struct ChallengeState {
    std::string type, token, status = "pending";
    json error;
  };
  struct AuthzState {
    std::string name, status = "pending";
    std::vector<ChallengeState> challenges;
  };
  struct OrderState {
    std::string account, status = "pending";
    std::vector<std::string> names, authzs;
    std::string certificate;
  };

  HttpResponse newOrder(const std::string& account, const json& payload) {
    if (rateLimitOrders > 0) {
      --rateLimitOrders;
      HttpResponse r = answer(429, problem("rateLimited", "too many new orders"));
      if (retryAfterSeconds > 0) r.headers["retry-after"] = std::to_string(retryAfterSeconds);
      return r;
    }
    OrderState o;
    o.account = account;
    for (const json& id : payload.value("identifiers", json::array())) {
      o.names.push_back(id.value("value", ""));
      AuthzState a;
      a.name = o.names.back();
      for (const std::string& t : offered) {
        a.challenges.push_back({t, "tok" + std::to_string(++tokenCount_) + "_" + t, "pending", {}});
      }
      std::string au = base("authz/" + std::to_string(authzs_.size() + 1));
      authzs_[au] = a;
      o.authzs.push_back(au);
    }
    if (o.names.empty()) return answer(400, problem("malformed", "no identifiers"));
    std::string ou = base("order/" + std::to_string(++orderCount_));
    orders_[ou] = o;
    ++ordersCreated;
    HttpResponse r = answer(201, orderJson(ou));
    r.headers["location"] = ou;
    return r;
  }

  json orderJson(const std::string& ou) {
    OrderState& o = orders_[ou];
    // The order follows its authorizations.
    if (o.status == "pending") {
      bool allValid = true;
      for (const std::string& au : o.authzs) {
        if (authzs_[au].status == "invalid") o.status = "invalid";
        if (authzs_[au].status != "valid") allValid = false;
      }
      if (allValid) o.status = "ready";
    }
    json ids = json::array();
    for (const std::string& n : o.names) ids.push_back({{"type", "dns"}, {"value", n}});
    json j = {{"status", o.status},
              {"identifiers", ids},
              {"authorizations", o.authzs},
              {"finalize", ou + "/finalize"}};
    if (!o.certificate.empty()) j["certificate"] = o.certificate;
    return j;
  }

  json authzJson(const std::string& au) {
    AuthzState& a = authzs_[au];
    json cs = json::array();
    for (std::size_t i = 0; i < a.challenges.size(); ++i) {
      const ChallengeState& c = a.challenges[i];
      json cj = {{"type", c.type},
                 {"url", au + "/chall/" + std::to_string(i)},
                 {"token", c.token},
                 {"status", c.status}};
      if (!c.error.is_null()) cj["error"] = c.error;
      cs.push_back(cj);
    }
    return {{"identifier", {{"type", "dns"}, {"value", a.name}}},
            {"status", a.status},
            {"challenges", cs}};
  }

  HttpResponse resource(const std::string& url, const json& jwk, bool postAsGet,
                        const json& payload) {
    if (auto it = orders_.find(url); it != orders_.end()) return answer(200, orderJson(url));
    if (auto it = authzs_.find(url); it != authzs_.end()) return answer(200, authzJson(url));
    if (auto at = url.find("/chall/"); at != std::string::npos) {
      std::string au = url.substr(0, at);
      auto it = authzs_.find(au);
      std::size_t i = std::stoul(url.substr(at + 7));
      if (it == authzs_.end() || i >= it->second.challenges.size()) {
        return answer(404, problem("malformed", "no such challenge"));
      }
      AuthzState& a = it->second;
      ChallengeState& c = a.challenges[i];
      if (!postAsGet && c.status == "pending" && a.status == "pending") {
        std::string expected = c.token + "." + thumbprintOf(jwk);
        bool ok = validate(c.type, a.name, c.token, expected);
        c.status = ok ? "valid" : "invalid";
        a.status = c.status;
        if (!ok) c.error = problem("unauthorized", "the " + c.type + " answer was wrong");
      }
      json cj = {{"type", c.type}, {"url", url}, {"token", c.token}, {"status", c.status}};
      if (!c.error.is_null()) cj["error"] = c.error;
      return answer(200, cj);
    }
    if (url.ends_with("/finalize")) return finalize(url.substr(0, url.size() - 9), payload);
    if (auto it = certs_.find(url); it != certs_.end()) {
      HttpResponse r = answer(200, json());
      r.body = it->second;
      r.headers["content-type"] = "application/pem-certificate-chain";
      return r;
    }
    return answer(404, problem("malformed", "no such resource"));
  }

  HttpResponse finalize(const std::string& ou, const json& payload) {
    auto it = orders_.find(ou);
    if (it == orders_.end()) return answer(404, problem("malformed", "no such order"));
    orderJson(ou);
    OrderState& o = it->second;
    if (o.status != "ready") return answer(403, problem("orderNotReady", "order is " + o.status));
    std::string der = decodeB64Url(payload.value("csr", ""));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req) return answer(400, problem("badCSR", "not a CSR"));
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (X509_REQ_verify(req.get(), pub) != 1) return answer(400, problem("badCSR", "bad sig"));
    std::set<std::string> asked;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
      auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
      for (int k = 0; k < sk_GENERAL_NAME_num(gens); ++k) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, k);
        if (g->type == GEN_DNS) {
          asked.insert(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(gens);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (asked != std::set<std::string>(o.names.begin(), o.names.end())) {
      return answer(400, problem("badCSR", "names differ from the order's"));
    }
    std::string cu = base("cert/" + std::to_string(certs_.size() + 1));
    certs_[cu] = sign(pub, o.names, backdate, lifetime);
    o.status = "valid";
    o.certificate = cu;
    return answer(200, orderJson(ou));
  }

  std::mutex mu_;
  ossl::Pkey caKey_;
  ossl::X509Ptr caCert_;
  long serial_ = 100;
  int nonceCount_ = 0, accountCount_ = 0, orderCount_ = 0, tokenCount_ = 0;
  std::set<std::string> nonces_;
  std::map<std::string, json> accounts_;
  std::map<std::string, OrderState> orders_;
  std::map<std::string, AuthzState> authzs_;
  std::map<std::string, std::string> certs_;
};

}  // namespace porch::acme::testing
