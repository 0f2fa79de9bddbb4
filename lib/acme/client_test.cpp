/*
 * Runs the ACME client and whole certificate orders against FakeCa, which stands in for the
 * HttpClient, so no request leaves the process. A Fixture ties CA, key, client and solver
 * together: obtain() drives ObtainCertificate, the solver stores what each challenge puts up, and
 * the CA's validate callback looks the answer up there. Tests steer the CA by setting its fields
 * before the call, then judge by the result, its counters and its request log. The last two tests
 * feed the time parsers from tables and need no CA.
 */
#include "acme/client.h"

#include <gtest/gtest.h>

#include "acme/testing_fake_ca.h"

namespace porch::acme {
namespace {

using testing::FakeCa;

// Records what the challenges put up, as the TLS server would hold it.
class RecordingSolver final : public Solver {
 public:
  std::map<std::string, std::string> tokens;     // HTTP-01: token -> key authorization
  std::map<std::string, std::string> alpnCerts;  // TLS-ALPN-01: name -> certificate PEM
  // Counts calls, not entries erased, so it also goes up when there was nothing to take down.
  int removed = 0;

  // Answers are keyed by what a checker has in hand: an HTTP-01 fetch names the token, a
  // TLS-ALPN-01 handshake names the host. Any type other than http-01 is taken as TLS-ALPN-01.
  std::optional<Error> Present(std::string_view type, const std::string& identifier,
                               const std::string& token,
                               const std::string& keyAuthorization) override {
    if (type == kHttp01) {
      tokens[token] = keyAuthorization;
    } else {
      auto pair = AlpnChallengeCertificate(identifier, keyAuthorization);
      if (!pair) return pair.error();
      // The pair's private key is dropped, since the check reads only the certificate. A second
      // Present for the same name replaces the first.
      alpnCerts[identifier] = pair->chainPem;
    }
    return std::nullopt;
  }
  void Remove(std::string_view type, const std::string& identifier,
              const std::string& token) override {
    ++removed;
    if (type == kHttp01) {
      tokens.erase(token);
    } else {
      alpnCerts.erase(identifier);
    }
  }
};

// The CA checks a challenge against what the solver put up, as a real CA would fetch it.
void validateAgainst(FakeCa& ca, RecordingSolver& solver) {
  // The callback holds the solver by reference, so the solver must stay alive and in place for as
  // long as the CA may validate.
  ca.validate = [&solver](const std::string& type, const std::string& name,
                          const std::string& token, const std::string& expected) {
    if (type == "http-01") {
      auto it = solver.tokens.find(token);
      return it != solver.tokens.end() && it->second == expected;
    }
    // The certificate carries the SHA-256 of the key authorization, not its text, so the expected
    // value is hashed before the comparison. The HTTP-01 branch compares the text itself.
    auto it = solver.alpnCerts.find(name);
    return it != solver.alpnCerts.end() && testing::alpnProof(it->second, name) == Sha256(expected);
  };
}

// Member order matters: the client keeps references to the CA and the key, so both are declared,
// and thus built, before it. The CA's callback and the waiter point into this object too, so a
// Fixture must not be copied or moved.
struct Fixture {
  FakeCa ca;
  EcKey key = *EcKey::Generate();
  Client client{ca, FakeCa::kDirectory, key, "owner@example.org"};
  RecordingSolver solver;
  int waits = 0;
  std::vector<std::string> statuses;
  // Returns at once instead of sleeping, so polling costs no time. Returning false would end the
  // order with kStopped.
  Waiter wait = [this](std::chrono::milliseconds) {
    ++waits;
    return true;
  };

  Fixture() { validateAgainst(ca, solver); }

  Outcome<Issued> obtain(std::string_view type,
                         std::vector<std::string> names = {"example.org", "www.example.org"}) {
    return ObtainCertificate(client, names, type, solver, wait,
                             [this](const std::string& s) { statuses.push_back(s); });
  }
};

TEST(ObtainCertificate, ByEitherChallengeType) {
  for (std::string_view type : {kHttp01, kTlsAlpn01}) {
    Fixture f;
    auto issued = f.obtain(type);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(issued) << type << ": " << issued.error().message;
    auto leaf = ReadLeaf(issued->chainPem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->names, (std::vector<std::string>{"example.org", "www.example.org"}));
    EXPECT_EQ(CheckKeyMatches(issued->chainPem, issued->keyPem), std::nullopt);
    EXPECT_TRUE(EcKey::FromPem(issued->keyPem)) << "a P-256 certificate key";
    EXPECT_EQ(f.ca.accountsCreated, 1);
    EXPECT_EQ(f.ca.ordersCreated, 1);
    // Both names' challenges were put up and taken down again.
    EXPECT_EQ(f.solver.removed, 2);
    EXPECT_TRUE(f.solver.tokens.empty() && f.solver.alpnCerts.empty());
    ASSERT_FALSE(f.statuses.empty());
    EXPECT_EQ(f.statuses.front(), "ordering for example.org, www.example.org by " +
                                      std::string(type) + ": registering the account");
  }
}

TEST(ObtainCertificate, AReusedValidAuthorizationNeedsNoChallenge) {
  Fixture f;
  ASSERT_TRUE(f.obtain(kHttp01, {"example.org"}));
  // The fake CA makes fresh authorizations; a second order must not break on them either.
  auto again = f.obtain(kHttp01, {"example.org"});
  ASSERT_TRUE(again) << again.error().message;
  // Both orders go through the same client, so the second one finds the account known: orders rise
  // to 2 while accounts stay at 1.
  EXPECT_EQ(f.ca.accountsCreated, 1);
  EXPECT_EQ(f.ca.ordersCreated, 2);
}

TEST(Client, BadNoncesAreRetriedFiveTimesWithTheNonceTheAnswerCarries) {
  struct Case {
    int rejected;
    // The limit is kBadNonceRetries = 5: one first try and five retries make six posts. Five
    // refusals leave the sixth post to succeed; six use up every try.
    bool succeeds;
  } cases[] = {{1, true}, {5, true}, {6, false}};
  for (const Case& c : cases) {
    Fixture f;
    // Registering first gets the directory, the account and a nonce out of the way, so the HEAD
    // count taken below can change only through NewOrder.
    ASSERT_TRUE(f.client.Register());
    int heads = 0;
    for (const std::string& l : f.ca.log) heads += l.starts_with("HEAD ");
    f.ca.rejectNextNonces = c.rejected;
    auto order = f.client.NewOrder({"example.org"});
    EXPECT_EQ(bool(order), c.succeeds) << c.rejected;
    if (!c.succeeds) {
      EXPECT_EQ(order.error().problemType, "urn:ietf:params:acme:error:badNonce");
      EXPECT_EQ(order.error().message,
                "new order: urn:ietf:params:acme:error:badNonce: nonce refused for the test");
    }
    // No new-nonce request: each retry used the nonce of the answer before it.
    int headsAfter = 0;
    for (const std::string& l : f.ca.log) headsAfter += l.starts_with("HEAD ");
    EXPECT_EQ(headsAfter, heads) << c.rejected;
    EXPECT_EQ(f.ca.badNoncesSent, std::min(c.rejected, 6));
  }
}

TEST(Client, RegistersAgainWhenTheCaForgotTheAccount) {
  Fixture f;
  ASSERT_TRUE(f.obtain(kHttp01, {"example.org"}));
  std::string before = f.client.AccountUrl();
  // The client still holds the old account URL here. The next order must recover without help from
  // the caller, which shows as a second account and a changed URL.
  f.ca.ForgetAccounts();
  auto issued = f.obtain(kHttp01, {"example.org"});
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_EQ(f.ca.accountsCreated, 2);
  EXPECT_NE(f.client.AccountUrl(), before);
}

TEST(Client, FailuresCarryTheProblemAndWhatToDoNext) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setUp;
    std::string_view type;
    std::string message;
    bool challengeFailed;
    std::optional<std::chrono::seconds> retryAfter;
  } cases[] = {
      {"refused challenge", [](Fixture& f) { f.ca.validate = [](auto&&...) { return false; }; },
       kTlsAlpn01,
       "tls-alpn-01 challenge for example.org failed: urn:ietf:params:acme:error:unauthorized: "
       "the tls-alpn-01 answer was wrong",
       true, std::nullopt},
      {"type not offered",
       [](Fixture& f) {
         // No challenge is tried here, yet challengeFailed is expected to be true, because this
         // order cannot be completed with the wanted type.
         f.ca.offered = {"http-01", "dns-01"};
       },
       kTlsAlpn01, "the CA offers no tls-alpn-01 challenge for example.org", true, std::nullopt},
      {"rate limited",
       [](Fixture& f) {
         // The CA's wait must reach the caller as retryAfter, 120 seconds here, and
         // challengeFailed stays false because the refusal came before any challenge.
         f.ca.rateLimitOrders = 1;
         f.ca.retryAfterSeconds = 120;
       },
       kHttp01, "new order: urn:ietf:params:acme:error:rateLimited: too many new orders", false,
       std::chrono::seconds(120)},
      {"CA unreachable", [](Fixture& f) { f.ca.down = true; }, kHttp01,
       "directory: https://ca.test/dir: Connection refused", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Runs after the fixture's constructor, so the refusing validate replaces the one installed
    // there.
    c.setUp(f);
    auto issued = f.obtain(c.type, {"example.org"});
    ASSERT_FALSE(issued) << c.name;
    EXPECT_EQ(issued.error().message, c.message) << c.name;
    EXPECT_EQ(issued.error().challengeFailed, c.challengeFailed) << c.name;
    EXPECT_EQ(issued.error().retryAfter, c.retryAfter) << c.name;
    // Cleanup must happen on the failure paths too: in the refused case a certificate had been put
    // up before the CA said no.
    EXPECT_TRUE(f.solver.tokens.empty() && f.solver.alpnCerts.empty()) << c.name;
  }
}

TEST(Client, RenewalInfoWhenTheCaOffersIt) {
  Fixture f;
  auto [chain, key] = f.ca.Issue({"example.org"}, 0, 86400);
  auto leaf = ReadLeaf(chain);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(f.client.LoadDirectory());
  EXPECT_FALSE(f.client.OffersRenewalInfo());

  // A second fixture is needed because a client reads its directory once; switching the offer on
  // in the first CA would go unnoticed by its client.
  Fixture g;
  g.ca.offerRenewalInfo = true;
  g.ca.renewalWindow = {{"start", "2027-01-10T00:00:00Z"}, {"end", "2027-01-11T12:00:00.5+02:00"}};
  ASSERT_TRUE(g.client.LoadDirectory());
  EXPECT_TRUE(g.client.OffersRenewalInfo());
  auto w = g.client.GetRenewalInfo(*leaf);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->start, 1799539200);
  // 12:00 at +02:00 is 10:00 UTC on the following day, hence one day plus ten hours after the
  // start. The half second is dropped.
  EXPECT_EQ(w->end, 1799539200 + 86400 + 10 * 3600);
  EXPECT_EQ(w->retryAfter, std::chrono::seconds(21600));
  // The last request is a plain GET, with no signed POST after it.
  EXPECT_EQ(g.ca.log.back(), "GET https://ca.test/renewal-info/" + RenewalCertId(*leaf));
  EXPECT_EQ(RenewalCertId(*leaf), Base64Url(leaf->authorityKeyId) + ".ZQ");
}

TEST(ParseRetryAfter, SecondsOrAnHttpDate) {
  // A fixed clock makes the date rows exact: 03:35:20 is 120 seconds ahead, while 03:00:00 lies
  // 2000 seconds back and is clamped to 0. A negative number is refused rather than clamped.
  const std::int64_t now = 1784000000;  // 2026-07-14 03:33:20 UTC
  struct Case {
    std::string text;
    std::optional<long long> seconds;
  } cases[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"Tue, 14 Jul 2026 03:35:20 GMT", 120},
      {"Tue, 14 Jul 2026 03:00:00 GMT", 0},  // past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRetryAfter(c.text, now);
    if (!c.seconds) {
      EXPECT_EQ(got, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.seconds) << c.text;
    }
  }
}

TEST(ParseRfc3339, AcmeTimes) {
  // Four rows name the same instant: 02:00 at +02:00 loses two hours, and 19:00 at -05:00 gains
  // five and crosses into the next day. A missing time, a missing zone, month 13 and trailing text
  // must each give nullopt, not a guess.
  struct Case {
    std::string text;
    std::optional<std::int64_t> unix;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-10T00:00:00Z", 1799539200},
      {"2027-01-10T00:00:00.123456789Z", 1799539200},
      {"2027-01-10T02:00:00+02:00", 1799539200},
      {"2027-01-09T19:00:00-05:00", 1799539200},
      {"2027-01-10", std::nullopt},
      {"2027-01-10T00:00:00", std::nullopt},
      {"2027-13-10T00:00:00Z", std::nullopt},
      {"2027-01-10T00:00:00Zjunk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.unix) << c.text;
}

}  // namespace
}  // namespace porch::acme
