/*
 * Speaks the ACME protocol with a certificate authority and carries one order through to a checked
 * certificate and key. Signed requests go through Client::postOnce, mostly by way of post, which
 * registers the account first when it has no URL for it yet. The requests share state: the
 * directory's endpoint URLs, the account URL in kid_, and one spare nonce taken from the last
 * answer that carried one. ObtainCertificate sits on top and fixes the order of calls: order,
 * challenges, polling, finalizing, download, checks. Failures travel as values, and an HTTP error
 * status becomes a Failure in the method that knows which step it belongs to.
 */
#include "acme/client.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <tuple>

#include "log/log.h"

namespace porch::acme {

namespace {

using nlohmann::json;

constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";

// Polls give up after this long: a CA that keeps an order pending longer is not answering.
constexpr auto kPollDeadline = std::chrono::minutes(3);

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With exceptions off, bad input comes back from the parser as a discarded value, which is turned
// into nullopt here.
std::optional<json> parseJson(std::string_view body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both give an empty string, so callers test for
// emptiness and need no type checks.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives "type: detail", or whichever of the two is present. The result is not empty even for an
// object with neither, so a non-empty Order::error or Challenge::error means the CA sent an error
// object.
std::string problemText(const json& p) {
  std::string type = str(p, "type");
  std::string detail = str(p, "detail");
  if (type.empty()) return detail.empty() ? "unknown problem" : detail;
  return detail.empty() ? type : type + ": " + detail;
}

// Insists on an object at the top level, because callers go on to look up members in it. An array
// or a bare string fails just as broken JSON does.
Outcome<json> bodyJson(const HttpResponse& r, std::string_view what) {
  auto j = parseJson(r.body);
  if (!j || !j->is_object()) return Failed(std::string(what) + ": the CA's answer is not JSON");
  return *j;
}

// The order's own URL is not read from the JSON, so the caller supplies it: from the Location
// header for a new order, from the request afterwards. retryAfter is left unset, as it comes from
// a header.
Order orderOf(const json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = str(j, "status");
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
    for (const json& a : *it) {
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
  }
  o.finalize = str(j, "finalize");
  o.certificate = str(j, "certificate");
  if (auto it = j.find("error"); it != j.end() && it->is_object()) o.error = problemText(*it);
  return o;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// An object with neither a type nor a detail counts as no problem document, so failureOf falls
// back to the status code.
std::optional<Problem> ParseProblem(const HttpResponse& response) {
  auto j = parseJson(response.body);
  if (!j || !j->is_object()) return std::nullopt;
  Problem p{str(*j, "type"), str(*j, "detail")};
  if (p.type.empty() && p.detail.empty()) return std::nullopt;
  return p;
}

// Accepts both forms of the header and gives a wait relative to now. "120" gives 120 s, a date 30
// s after now gives 30 s, and a date in the past gives 0 rather than a negative wait.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::int64_t now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten or more digits are capped, which keeps std::stoll from throwing on a number too large
    // for it.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  struct tm tm {};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must be used up; anything after "GMT" makes the value invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::int64_t at = static_cast<std::int64_t>(timegm(&tm));
  return std::chrono::seconds(std::max<std::int64_t>(0, at - now));
}

// Gives Unix seconds in UTC. For "2024-05-01T12:00:00+02:00" the fields read as UTC give 12:00,
// the offset is 7200 s, and the result is 10:00 UTC, or 1714557600.
std::optional<std::int64_t> ParseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (text.size() < 20) return std::nullopt;
  // Reads exactly n digits from position at. It checks the bounds itself, so the zone offset can
  // be read before the remaining length is known.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  // The length check above makes these fixed positions valid to index. Second 60 is let through
  // for leap seconds; timegm carries it into the next minute.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *s > 60) {
    return std::nullopt;
  }
  // The 19 characters of date and time end here. A fraction is checked for at least one digit and
  // then dropped, so the result is in whole seconds.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    if (at + 1 != text.size()) return std::nullopt;
  } else if (text[at] == '+' || text[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    // The length is compared before text[at + 3] is read, so the order of these tests keeps the
    // index in bounds. "+0200" without the colon is rejected.
    if (!oh || !om || at + 6 != text.size() || text[at + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (text[at] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // Local time is ahead of UTC by the offset, so it is subtracted; for "-05:00" the offset is
  // -18000 and five hours are added.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// The certificate identifier that ACME renewal information uses: the issuer's key identifier and
// the serial, each encoded on its own and joined by a dot.
std::string RenewalCertId(const LeafInfo& leaf) {
  return Base64Url(leaf.authorityKeyId) + "." + Base64Url(leaf.serial);
}

Client::Client(HttpClient& http, std::string directoryUrl, const EcKey& accountKey,
               std::string email)
    : http_(http),
      directoryUrl_(std::move(directoryUrl)),
      key_(accountKey),
      email_(std::move(email)) {}

// Keeps the problem type apart from the message so that callers can act on it without parsing
// text, and carries over the wait the CA asked for, if any.
Failure Client::failureOf(const HttpResponse& r, std::string_view what) const {
  Failure f;
  if (auto p = ParseProblem(r)) {
    f.problemType = p->type;
    f.message = std::string(what) + ": " +
                (p->type.empty()     ? p->detail
                 : p->detail.empty() ? p->type
                                     : p->type + ": " + p->detail);
  } else {
    f.message = std::string(what) + ": status " + std::to_string(r.status);
  }
  std::string retry = r.Header("retry-after");
  if (!retry.empty()) f.retryAfter = ParseRetryAfter(retry, nowUnix());
  return f;
}

// Fetches the directory once and reuses it. The flag is set after the required URLs are verified,
// so a failed attempt is repeated on the next call. renewalInfo is optional, and GetRenewalInfo
// checks for it.
Outcome<bool> Client::LoadDirectory() {
  if (haveDirectory_) return true;
  auto r = http_.Get(directoryUrl_);
  if (!r) return Failed("directory: " + r.error().message);
  if (r->status != 200) return std::unexpected(failureOf(*r, "directory"));
  auto j = bodyJson(*r, "directory");
  if (!j) return std::unexpected(j.error());
  newNonce_ = str(*j, "newNonce");
  newAccount_ = str(*j, "newAccount");
  newOrder_ = str(*j, "newOrder");
  renewalInfo_ = str(*j, "renewalInfo");
  if (newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) {
    return Failed("directory: newNonce, newAccount or newOrder missing");
  }
  haveDirectory_ = true;
  return true;
}

// Error answers can carry a nonce as well, so postOnce calls this before it looks at the status.
// An answer without the header leaves nonce_ as it is.
void Client::keepNonce(const HttpResponse& r) {
  std::string n = r.Header("replay-nonce");
  if (!n.empty()) nonce_ = std::move(n);
}

// A nonce is good for one request, so the stored one is emptied as it is handed out. With none
// stored, a HEAD request fetches one; that needs newNonce_, so the directory must be loaded first.
Outcome<std::string> Client::nonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto r = http_.Head(newNonce_);
  if (!r) return Failed("new nonce: " + r.error().message);
  std::string n = r->Header("replay-nonce");
  if (n.empty()) return std::unexpected(failureOf(*r, "new nonce: no Replay-Nonce"));
  return n;
}

// A Failure from here means no answer was obtained: no nonce, no signature or no connection. An
// HTTP error is returned as an ordinary response, so callers must check the status. useJwk picks
// the key reference: true for registration, when no account URL exists yet, false to sign under
// kid_.
Outcome<HttpResponse> Client::postOnce(const std::string& url, std::string_view payload,
                                       bool useJwk) {
  for (int badNonces = 0;; ++badNonces) {
    auto n = nonce();
    if (!n) return std::unexpected(n.error());
    // Signing happens inside the loop because the signature covers the nonce; a retry cannot
    // resend the earlier body.
    auto body = SignJws(key_, KeyRef{useJwk, kid_}, *n, url, payload);
    if (!body) return Failed("sign: " + body.error().message);
    auto r = http_.Post(url, *body);
    if (!r) return Failed(r.error().message);
    keepNonce(*r);
    if (r->status < 400) return std::move(*r);
    auto p = ParseProblem(*r);
    // With kBadNonceRetries at N, at most N + 1 requests are sent, and the last badNonce answer is
    // then returned like any other error.
    if (p && p->type == std::string(kErrorPrefix) + "badNonce" && badNonces < kBadNonceRetries) {
      continue;  // with the nonce this answer carried (or a fresh one)
    }
    return std::move(*r);
  }
}

// Register calls postOnce and not this method, so registering from here cannot recurse. It also
// loads the directory, which is why methods that are given a URL need not do so themselves.
Outcome<HttpResponse> Client::post(const std::string& url, std::string_view payload) {
  if (kid_.empty()) {
    auto reg = Register();
    if (!reg) return std::unexpected(reg.error());
  }
  auto r = postOnce(url, payload, false);
  if (!r) return r;
  auto p = ParseProblem(*r);
  if (r->status >= 400 && p && p->type == std::string(kErrorPrefix) + "accountDoesNotExist") {
    // The CA forgot the account (a test CA restarted, an account purged): register the key
    // again and repeat the request once.
    log::Printf("acme: the CA does not know the account {}; registering the key again", kid_);
    // Cleared before registering, so that if registration fails the next post starts with a new
    // registration instead of reusing the dead account URL.
    kid_.clear();
    auto reg = Register();
    if (!reg) return std::unexpected(reg.error());
    r = postOnce(url, payload, false);
  }
  return r;
}

// Safe to repeat with the same key: a CA answers 201 for a new account and 200 for one it already
// has, with the account URL in Location both times. kid_ is set only on success.
Outcome<std::string> Client::Register() {
  if (auto d = LoadDirectory(); !d) return std::unexpected(d.error());
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email_.empty()) payload["contact"] = json::array({"mailto:" + email_});
  auto r = postOnce(newAccount_, payload.dump(), true);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200 && r->status != 201) return std::unexpected(failureOf(*r, "new account"));
  std::string location = r->Header("location");
  if (location.empty()) return Failed("new account: no Location in the answer");
  kid_ = location;
  return kid_;
}

Outcome<Order> Client::NewOrder(const std::vector<std::string>& names) {
  if (auto d = LoadDirectory(); !d) return std::unexpected(d.error());
  json ids = json::array();
  for (const std::string& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  auto r = post(newOrder_, json{{"identifiers", ids}}.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status != 201 && r->status != 200) return std::unexpected(failureOf(*r, "new order"));
  auto j = bodyJson(*r, "new order");
  if (!j) return std::unexpected(j.error());
  Order o = orderOf(*j, r->Header("location"));
  if (o.url.empty()) return Failed("new order: no Location in the answer");
  return o;
}

// An empty payload is ACME's POST-as-GET, a signed read. GetAuthorization and Download use it too.
Outcome<Order> Client::GetOrder(const std::string& url) {
  auto r = post(url, "");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(failureOf(*r, "order"));
  auto j = bodyJson(*r, "order");
  if (!j) return std::unexpected(j.error());
  Order o = orderOf(*j, url);
  if (std::string ra = r->Header("retry-after"); !ra.empty()) {
    o.retryAfter = ParseRetryAfter(ra, nowUnix());
  }
  return o;
}

Outcome<Authorization> Client::GetAuthorization(const std::string& url) {
  auto r = post(url, "");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(failureOf(*r, "authorization"));
  auto j = bodyJson(*r, "authorization");
  if (!j) return std::unexpected(j.error());
  Authorization a;
  a.url = url;
  a.status = str(*j, "status");
  if (auto it = j->find("identifier"); it != j->end() && it->is_object()) {
    // Lowercased so that the name handed to the solver does not depend on the case the CA uses.
    a.identifier = lowerAscii(str(*it, "value"));
  }
  if (auto it = j->find("challenges"); it != j->end() && it->is_array()) {
    for (const json& c : *it) {
      if (!c.is_object()) continue;
      Challenge ch{str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status"), {}};
      if (auto e = c.find("error"); e != c.end() && e->is_object()) ch.error = problemText(*e);
      a.challenges.push_back(std::move(ch));
    }
  }
  return a;
}

Outcome<Challenge> Client::Respond(const std::string& challengeUrl) {
  // The empty JSON object tells the CA to start checking, whereas an empty payload would merely
  // read the challenge. The response must therefore already be in place.
  auto r = post(challengeUrl, "{}");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(failureOf(*r, "challenge"));
  auto j = bodyJson(*r, "challenge");
  if (!j) return std::unexpected(j.error());
  Challenge ch{str(*j, "type"), challengeUrl, str(*j, "token"), str(*j, "status"), {}};
  if (auto e = j->find("error"); e != j->end() && e->is_object()) ch.error = problemText(*e);
  return ch;
}

Outcome<Order> Client::Finalize(const Order& order, std::string_view csrDer) {
  auto r = post(order.finalize, json{{"csr", Base64Url(csrDer)}}.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(failureOf(*r, "finalize"));
  auto j = bodyJson(*r, "finalize");
  if (!j) return std::unexpected(j.error());
  return orderOf(*j, order.url);
}

Outcome<std::string> Client::Download(const std::string& certificateUrl) {
  auto r = post(certificateUrl, "");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(failureOf(*r, "certificate"));
  return std::move(r->body);
}

// A plain unsigned GET, so it needs no account. A window whose end lies before its start is
// refused; equal times are accepted.
Outcome<RenewalWindow> Client::GetRenewalInfo(const LeafInfo& leaf) {
  if (auto d = LoadDirectory(); !d) return std::unexpected(d.error());
  if (renewalInfo_.empty()) return Failed("renewal info: the CA offers none");
  std::string base = renewalInfo_;
  if (!base.ends_with('/')) base += '/';
  auto r = http_.Get(base + RenewalCertId(leaf));
  if (!r) return Failed("renewal info: " + r.error().message);
  if (r->status != 200) return std::unexpected(failureOf(*r, "renewal info"));
  auto j = bodyJson(*r, "renewal info");
  if (!j) return std::unexpected(j.error());
  auto w = j->find("suggestedWindow");
  if (w == j->end() || !w->is_object()) return Failed("renewal info: no suggestedWindow");
  auto start = ParseRfc3339(str(*w, "start"));
  auto end = ParseRfc3339(str(*w, "end"));
  if (!start || !end || *end < *start) return Failed("renewal info: bad suggestedWindow");
  RenewalWindow rw{*start, *end, std::nullopt};
  if (std::string ra = r->Header("retry-after"); !ra.empty()) {
    rw.retryAfter = ParseRetryAfter(ra, nowUnix());
  }
  return rw;
}

namespace {

// Poll intervals: what the CA asks for, else one second growing to five; never past 10 s.
std::chrono::milliseconds pollDelay(int round, std::optional<std::chrono::seconds> asked) {
  if (asked) {
    // A requested 0 s becomes 1 s and 60 s becomes 10 s, so the CA can neither cause a busy loop
    // nor stall the order.
    return std::clamp<std::chrono::milliseconds>(*asked, std::chrono::seconds(1),
                                                 std::chrono::seconds(10));
  }
  // Rounds 0, 1 and 2 wait 1000, 1500 and 2000 ms; round 8 reaches the 5000 ms limit.
  return std::chrono::milliseconds(std::min(5000, 500 * (round + 2)));
}

// Removes every presented challenge when the order is done, however it ends.
class Presented {
 public:
  explicit Presented(Solver& solver) : solver_(solver) {}
  ~Presented() {
    for (const auto& [type, id, token] : items_) solver_.Remove(type, id, token);
  }
  void Add(std::string type, std::string id, std::string token) {
    items_.emplace_back(std::move(type), std::move(id), std::move(token));
  }

 private:
  Solver& solver_;
  std::vector<std::tuple<std::string, std::string, std::string>> items_;
};

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Blocks until the order ends one way or another. wait returning false stops it at the next poll
// with kStopped; status receives a line before each main step.
Outcome<Issued> ObtainCertificate(Client& client, const std::vector<std::string>& names,
                                  std::string_view challengeType, Solver& solver,
                                  const Waiter& wait,
                                  const std::function<void(const std::string&)>& status) {
  const std::string what = "ordering for " + joinNames(names) + " by " + std::string(challengeType);
  auto say = [&](const std::string& step) { status(what + ": " + step); };
  auto stopped = [] { return Failed(std::string(kStopped)); };

  say("registering the account");
  if (auto reg = client.AccountUrl().empty() ? client.Register() : Outcome<std::string>(""); !reg) {
    return std::unexpected(reg.error());
  }
  say("new order");
  auto order = client.NewOrder(names);
  if (!order) return std::unexpected(order.error());

  // Lives until the function returns, so the challenges stay up while the CA checks them and are
  // removed on every return path below.
  Presented presented(solver);
  std::vector<std::string> pending;
  for (const std::string& url : order->authorizations) {
    auto authz = client.GetAuthorization(url);
    if (!authz) return std::unexpected(authz.error());
    // A CA may reuse an earlier authorization of the account; such a name needs no new challenge.
    if (authz->status == "valid") continue;
    if (authz->status != "pending") {
      return Failed("authorization for " + authz->identifier + " is " + authz->status);
    }
    auto ch = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                           [&](const Challenge& c) { return c.type == challengeType; });
    if (ch == authz->challenges.end()) {
      Failure f{
          "the CA offers no " + std::string(challengeType) + " challenge for " + authz->identifier,
          {},
          std::nullopt,
          true};
      return std::unexpected(f);
    }
    std::string keyAuth = KeyAuthorization(ch->token, client.AccountKey());
    // Must come before Respond, since the CA may check as soon as it is told to. A challenge whose
    // Present failed is not recorded for removal.
    if (auto err = solver.Present(challengeType, authz->identifier, ch->token, keyAuth)) {
      return Failed("challenge for " + authz->identifier + ": " + err->message);
    }
    presented.Add(std::string(challengeType), authz->identifier, ch->token);
    say("challenge for " + authz->identifier);
    auto answered = client.Respond(ch->url);
    if (!answered) {
      Failure f = answered.error();
      // Keeps the problem type and retry time from Respond and marks the failure as belonging to
      // the challenge, as an invalid challenge or a timed-out check is marked.
      f.challengeFailed = true;
      return std::unexpected(f);
    }
    if (answered->status == "invalid") {
      Failure f{std::string(challengeType) + " challenge for " + authz->identifier + " failed" +
                    (answered->error.empty() ? "" : ": " + answered->error),
                {},
                std::nullopt,
                true};
      return std::unexpected(f);
    }
    // Polling waits until every name's challenge has been answered, so the CA can check them side
    // by side.
    pending.push_back(url);
  }

  // One deadline covers the authorizations, the pending order and the processing after finalizing.
  // If the authorizations take two minutes, one minute is left for the rest. The steady clock
  // keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + kPollDeadline;
  for (const std::string& url : pending) {
    for (int round = 0;; ++round) {
      auto authz = client.GetAuthorization(url);
      if (!authz) return std::unexpected(authz.error());
      if (authz->status == "valid") break;
      if (authz->status != "pending") {
        std::string why;
        for (const Challenge& c : authz->challenges) {
          if (c.type == challengeType && !c.error.empty()) why = c.error;
        }
        Failure f{std::string(challengeType) + " challenge for " + authz->identifier + " failed" +
                      (why.empty() ? "" : ": " + why),
                  {},
                  std::nullopt,
                  true};
        return std::unexpected(f);
      }
      // Tested after the status has been read, so an authorization that became valid during the
      // last wait still counts.
      if (std::chrono::steady_clock::now() > deadline) {
        Failure f{"the CA did not check the challenge for " + authz->identifier + " in time",
                  {},
                  std::nullopt,
                  true};
        return std::unexpected(f);
      }
      if (!wait(pollDelay(round, std::nullopt))) return stopped();
    }
  }

  // Ready: the order waits for its CSR.
  for (int round = 0; order->status == "pending"; ++round) {
    if (std::chrono::steady_clock::now() > deadline) return Failed("the order stayed pending");
    if (!wait(pollDelay(round, order->retryAfter))) return stopped();
    // GetOrder copies the URL it was given into its result, so order->url survives the replacement
    // and serves the next round.
    order = client.GetOrder(order->url);
    if (!order) return std::unexpected(order.error());
  }
  if (order->status != "ready" && order->status != "valid") {
    return Failed("the order is " + order->status +
                  (order->error.empty() ? "" : ": " + order->error));
  }

  // Each certificate gets a new key, separate from the account key that signs the requests.
  auto certKey = EcKey::Generate();
  if (!certKey) return Failed(certKey.error().message);
  if (order->status == "ready") {
    say("finalizing");
    auto csr = MakeCsr(*certKey, names);
    if (!csr) return Failed(csr.error().message);
    std::string url = order->url;
    order = client.Finalize(*order, *csr);
    if (!order) return std::unexpected(order.error());
    // "ready" is polled as well, in case the CA has not yet moved the order on after the CSR.
    // Finalize sets no retryAfter, so the first wait is one second.
    for (int round = 0; order->status == "processing" || order->status == "ready"; ++round) {
      if (std::chrono::steady_clock::now() > deadline) return Failed("the order stayed processing");
      if (!wait(pollDelay(round, order->retryAfter))) return stopped();
      order = client.GetOrder(url);
      if (!order) return std::unexpected(order.error());
    }
  }
  if (order->status != "valid" || order->certificate.empty()) {
    return Failed("the order is " + order->status +
                  (order->error.empty() ? "" : ": " + order->error));
  }
  say("downloading the certificate");
  auto chain = client.Download(order->certificate);
  if (!chain) return std::unexpected(chain.error());
  std::string keyPem = certKey->Pem();
  // The chain is checked against the key and the requested names before anything is returned, so a
  // caller does not receive a pair that fails these checks.
  if (auto err = CheckKeyMatches(*chain, keyPem)) {
    return Failed("the downloaded certificate: " + err->message);
  }
  auto leaf = ReadLeaf(*chain);
  if (!leaf) return Failed("the downloaded certificate: " + leaf.error().message);
  for (const std::string& n : names) {
    // Only the requested name is lowercased here, so the match relies on leaf->names being in
    // lower case.
    if (std::find(leaf->names.begin(), leaf->names.end(), lowerAscii(n)) == leaf->names.end()) {
      return Failed("the downloaded certificate does not name " + n);
    }
  }
  return Issued{std::move(*chain), std::move(keyPem)};
}

}  // namespace porch::acme
