/*
 * Runs the manager's loop against a fake CA, a TLS target that records calls and a clock that
 * jumps, so hours of sleep and back-off take no real time. A Rig ties them together: a test sets
 * options, failing challenge types and a stop rule, calls make and then run, and compares the
 * recorded waits, checks and installs with what it expects. The CA judges a challenge by what the
 * target holds at that moment, so a missing answer fails the order. The last test alone goes
 * through Start, and so through the manager's own thread and real time.
 */
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "acme/testing_fake_ca.h"
#include "log/log.h"

namespace porch::acme {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeCa;

// The TLS server as the manager sees it, recording every call.
class FakeTarget final : public CertificateTarget {
 public:
  std::vector<std::string> installed;  // chains, in order
  // This map and `alpn` hold just what is being served now: setting a challenge adds an entry and
  // clearing it erases the entry, so both empty after a run means the clean-up was done.
  std::map<std::string, std::string> tokens;
  std::map<std::string, std::string> alpn;
  // Keeps every status in order, so a test can look for one that a later status has replaced.
  std::vector<std::string> statuses;
  bool refuse = false;

  std::optional<Error> Install(std::string_view chainPem, std::string_view keyPem) override {
    if (refuse) return Error("refused for the test");
    // A chain and key that do not match are turned down before the push, so an entry in
    // `installed` also shows that its key fitted.
    if (auto err = CheckKeyMatches(chainPem, keyPem)) return err;
    installed.emplace_back(chainPem);
    return std::nullopt;
  }
  std::optional<Error> SetAlpnChallenge(std::string name, std::string_view chainPem,
                                        std::string_view keyPem) override {
    if (auto err = CheckKeyMatches(chainPem, keyPem)) return err;
    alpn[name] = std::string(chainPem);
    return std::nullopt;
  }
  void ClearAlpnChallenge(const std::string& name) override { alpn.erase(name); }
  void SetHttpToken(std::string token, std::string keyAuthorization) override {
    tokens[token] = keyAuthorization;
  }
  void ClearHttpToken(const std::string& token) override { tokens.erase(token); }
  void SetPendingStatus(std::string status) override { statuses.push_back(status); }
};

// The logger into a file for the duration of a test.
class LogCapture {
 public:
  // The file loses its name at once but lives on through the open descriptor, so nothing is left
  // in /tmp even when a test fails.
  LogCapture() {
    // A writable array, because mkstemp puts the chosen name in place of the X's.
    char path[] = "/tmp/porch-acme-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    log::SetFd(fd_);
  }
  ~LogCapture() {
    // The logger is pointed elsewhere before the close, since the descriptor's number may soon
    // belong to another file.
    log::SetFd(-1);
    ::close(fd_);
  }
  // Rewinds first, so each call returns the whole log so far and not just what was added since the
  // last call.
  std::string Text() const {
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// A CA whose checks look at what the target serves, a manager, and a clock that jumps: each
// wait moves `now` forward and is recorded; the run ends at the first wait `stopAt` accepts.
struct Rig {
  std::string dir;
  // Kept as a raw pointer so tests can set and read the CA after make has handed it over. It is
  // valid until the manager is destroyed, and make may run only once per Rig.
  FakeCa* ca = new FakeCa;  // owned by the manager
  FakeTarget target;
  std::vector<std::string> checked;  // challenge types, in the order the CA checked them
  std::set<std::string> failing;     // challenge types the CA finds wrong
  std::int64_t now = 0;
  std::vector<milliseconds> waits;
  // The default takes a wait of an hour or more for the sleep until renewal. A seventh back-off in
  // a row, 3840 s, would end the run as well, so tests with long back-offs set their own rule.
  std::function<bool(milliseconds)> stopAt = [](milliseconds d) { return d >= seconds(3600); };

  explicit Rig(int plainPort = 8080,
               std::vector<std::string> names = {"example.org", "www.example.org"}) {
    char tmpl[] = "/tmp/porch-acme-manager-XXXXXX";
    dir = ::mkdtemp(tmpl);
    now = std::time(nullptr);
    ca->validate = [this](const std::string& type, const std::string& name,
                          const std::string& token, const std::string& expected) {
      // Recorded before the verdict, so `checked` lists refused challenges too.
      checked.push_back(type);
      if (failing.contains(type)) return false;
      if (type == "http-01")
        return target.tokens.contains(token) && target.tokens[token] == expected;
      return target.alpn.contains(name) &&
             testing::alpnProof(target.alpn[name], name) == Sha256(expected);
    };
    options.directoryUrl = FakeCa::kDirectory;
    options.email = "owner@example.org";
    // The constructor does not create this folder. Tests that start from stored files depend on
    // that, as their copy creates it.
    options.certsDir = dir + "/certs";
    options.names = std::move(names);
    options.plainPort = plainPort;
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  ManagerOptions options;
  // Declared after `target`, so it is destroyed first, while the target it holds a reference to
  // still exists.
  std::unique_ptr<Manager> manager;

  Manager& make() {
    // The options are copied here, so changes to `options` after make do not reach the manager.
    manager = std::make_unique<Manager>(options, target, std::unique_ptr<HttpClient>(ca));
    return *manager;
  }

  void run() {
    ManagerClock clock;
    clock.now = [this] { return now; };
    // Time moves before the stop rule is asked, and the wait that ends the run is recorded too.
    // The cast drops fractions: a wait of 500 ms is recorded but leaves `now` where it was.
    clock.wait = [this](milliseconds d) {
      waits.push_back(d);
      now += std::chrono::duration_cast<seconds>(d).count();
      return !stopAt(d);
    };
    // A fixed half puts an ARI renewal exactly in the middle of the CA's window.
    clock.unit = [] { return 0.5; };
    manager->InstallStored(now);
    manager->Run(clock);
  }

  std::vector<long long> longWaits() const {  // back-off and sleeps, not the polls
    std::vector<long long> out;
    for (milliseconds w : waits) {
      // The limit is the shortest back-off, 60 s; anything below it is taken for polling.
      if (w >= seconds(60)) out.push_back(std::chrono::duration_cast<seconds>(w).count());
    }
    return out;
  }
};

TEST(Manager, ChallengeOrderFollowsThePlainPort) {
  struct Case {
    // Port 443 is there to show that only 80 puts http-01 first, not just any well-known port.
    int port;
    std::string first;
  } cases[] = {{80, "http-01"}, {8080, "tls-alpn-01"}, {443, "tls-alpn-01"}};
  for (const Case& c : cases) {
    // Declared before the Rig and so destroyed after it, which keeps the log open until the
    // manager has gone.
    LogCapture logs;
    Rig rig(c.port);
    rig.make();
    rig.run();
    ASSERT_EQ(rig.target.installed.size(), 1u) << logs.Text();
    ASSERT_FALSE(rig.checked.empty());
    EXPECT_EQ(rig.checked.front(), c.first) << c.port;
    EXPECT_EQ(rig.ca->ordersCreated, 1);
    // Every challenge was taken down after the order.
    EXPECT_TRUE(rig.target.tokens.empty() && rig.target.alpn.empty());
    EXPECT_NE(logs.Text().find("acme: new certificate for example.org, www.example.org in use, "
                               "valid until "),
              std::string::npos)
        << logs.Text();
  }
}

TEST(Manager, AFailedChallengeIsFollowedAtOnceByTheOtherTypeInANewOrder) {
  LogCapture logs;
  Rig rig(8080);
  rig.failing = {"tls-alpn-01"};
  rig.make();
  rig.run();
  ASSERT_EQ(rig.target.installed.size(), 1u) << logs.Text();
  EXPECT_EQ(rig.checked, (std::vector<std::string>{"tls-alpn-01", "http-01", "http-01"}));
  EXPECT_EQ(rig.ca->ordersCreated, 2);
  // No back-off between the two: the first long wait is the sleep until renewal.
  ASSERT_FALSE(rig.longWaits().empty());
  // Renewal is further away than the longest sleep, so the first sleep is cut to 6 hours.
  EXPECT_EQ(rig.longWaits().front(), 6 * 3600);
  std::string text = logs.Text();
  EXPECT_NE(text.find("acme: order for example.org, www.example.org by tls-alpn-01 failed: "
                      "tls-alpn-01 challenge for example.org failed: "
                      "urn:ietf:params:acme:error:unauthorized: the tls-alpn-01 answer was wrong"),
            std::string::npos)
      << text;
}

TEST(Manager, BacksOffOnlyWhenBothTypesFailedAndRecovers) {
  LogCapture logs;
  Rig rig(8080, {"example.org"});
  rig.failing = {"tls-alpn-01", "http-01"};
  int backoffs = 0;
  rig.stopAt = [&](milliseconds d) {
    // Counts back-offs, not polls or long sleeps. During the third one, 240 s, both types start to
    // work, so the fourth round succeeds at its first order.
    if (d >= seconds(60) && d < seconds(3600) && ++backoffs == 3) rig.failing.clear();
    return d >= seconds(3600) && !rig.target.installed.empty();
  };
  rig.make();
  rig.run();
  ASSERT_EQ(rig.target.installed.size(), 1u) << logs.Text();
  EXPECT_EQ(rig.longWaits(), (std::vector<long long>{60, 120, 240, 6 * 3600}));
  // Three rounds of two orders each, then the one that worked.
  EXPECT_EQ(rig.ca->ordersCreated, 7);
  std::string text = logs.Text();
  EXPECT_NE(text.find("acme: next try in 1m0s (after 1 failed attempts)"), std::string::npos);
  EXPECT_NE(text.find("acme: next try in 4m0s (after 3 failed attempts)"), std::string::npos);
  EXPECT_NE(text.find("(attempt 4)"), std::string::npos) << text;
  // While no certificate was there, the handshakes' log line heard why.
  ASSERT_FALSE(rig.target.statuses.empty());
  bool toldWhy = false;
  for (const std::string& s : rig.target.statuses) {
    // On port 8080 http-01 is tried second, so its error is the one the status gives.
    toldWhy |= s.starts_with("no order has succeeded yet, next try in 1m0s: http-01 challenge");
  }
  EXPECT_TRUE(toldWhy);
}

TEST(Manager, ARateLimitWaitsAsLongAsTheCaAsks) {
  LogCapture logs;
  Rig rig;
  rig.ca->rateLimitOrders = 1;
  rig.ca->retryAfterSeconds = 7200;
  // The CA's 7200 s wait is itself longer than an hour, so the default rule would end the run
  // before anything was installed.
  rig.stopAt = [&](milliseconds d) { return d >= seconds(3600) && !rig.target.installed.empty(); };
  rig.make();
  rig.run();
  ASSERT_EQ(rig.target.installed.size(), 1u);
  // The first back-off would be 60 s; the longer Retry-After replaces it.
  EXPECT_EQ(rig.longWaits(), (std::vector<long long>{7200, 6 * 3600}));
  EXPECT_NE(logs.Text().find("acme: the CA asks to wait 2h0m0s; next try in 2h0m0s"),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("new order: urn:ietf:params:acme:error:rateLimited: too many new "
                             "orders"),
            std::string::npos);
}

TEST(Manager, AStoredValidCertificateIsUsedAtOnceWithoutAnOrder) {
  LogCapture logs;
  Rig first;
  first.make();
  first.run();
  ASSERT_EQ(first.target.installed.size(), 1u);

  // The next start, same folder: the stored pair is installed before the loop runs, no order.
  Rig second;
  // The copy creates the second folder and takes the account key and the pair directly inside the
  // first.
  std::filesystem::copy(first.options.certsDir, second.options.certsDir);
  second.make();
  second.manager->InstallStored(second.now);
  ASSERT_EQ(second.target.installed.size(), 1u);
  EXPECT_EQ(second.target.installed[0], first.target.installed[0]);
  // run calls InstallStored once more and installs the pair again, which is why the count is
  // checked before it.
  second.run();
  EXPECT_EQ(second.ca->ordersCreated, 0);
  EXPECT_EQ(second.ca->accountsCreated, 0);
  EXPECT_EQ(second.longWaits().front(), 6 * 3600);
  EXPECT_NE(logs.Text().find("acme: using the stored certificate for example.org, "
                             "www.example.org, valid until "),
            std::string::npos);
}

TEST(Manager, RenewsWhenAThirdOfTheLifetimeRemainsAndSwapsTheCertificate) {
  LogCapture logs;
  Rig rig(8080, {"example.org"});
  rig.ca->lifetime = 3 * 3600;  // renewal due 2 h after issue
  int renewals = 0;
  // The counter goes up at each wait before the third install, polls included, and the 51st ends
  // the run, so a manager that never renews cannot loop forever.
  rig.stopAt = [&](milliseconds) { return rig.target.installed.size() >= 3 || ++renewals > 50; };
  rig.make();
  rig.run();
  ASSERT_EQ(rig.target.installed.size(), 3u) << logs.Text();
  EXPECT_NE(rig.target.installed[0], rig.target.installed[1]);
  EXPECT_NEAR(static_cast<double>(rig.longWaits().front()), 2 * 3600, 5);
  EXPECT_NE(logs.Text().find("acme: renewing the certificate for example.org (valid until "),
            std::string::npos);
  // The renewal was stored: a restart finds the newest pair.
  Store store(rig.options.certsDir);
  auto stored = store.LoadCertificate();
  // The first test is that loading succeeded, the second that a certificate was there at all.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->pair.chainPem, rig.target.installed.back());
}

TEST(Manager, RenewsInsideTheCasRenewalWindow) {
  LogCapture logs;
  Rig rig(8080, {"example.org"});
  rig.ca->offerRenewalInfo = true;
  // ARI asks for a renewal in an hour's window starting in a day, well before day 60.
  auto rfc3339 = [](std::int64_t t) {
    std::time_t tt = t;
    char buf[32];
    // The Z at the end means UTC, so the time is split with gmtime and not localtime.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
    return std::string(buf);
  };
  rig.ca->renewalWindow = {{"start", rfc3339(rig.now + 86400)},
                           {"end", rfc3339(rig.now + 86400 + 3600)}};
  rig.stopAt = [&](milliseconds) { return rig.target.installed.size() >= 2; };
  rig.make();
  rig.run();
  ASSERT_EQ(rig.target.installed.size(), 2u) << logs.Text();
  // Slept in steps of at most 6 hours up to the middle of the window.
  std::int64_t slept = 0;
  for (long long w : rig.longWaits()) slept += w;
  // Half of the 3600 s window is 1800 s, so the renewal falls 88200 s from the start: four sleeps
  // of 6 hours and a rest of about 1800 s.
  EXPECT_NEAR(static_cast<double>(slept), 86400 + 1800, 5);
  EXPECT_EQ(logs.Text().find("failed"), std::string::npos) << logs.Text();
}

TEST(Manager, StoredFilesThatCannotBeTrustedAreLoggedAndReplaced) {
  struct Case {
    std::string name;
    std::function<void(Rig&, const std::string&)> damage;
    std::string logged;
    bool installedAtOnce;
  } cases[] = {
      {"cut short",
       [](Rig&, const std::string& dir) {
         std::filesystem::resize_file(dir + "/certificate.pem", 300);
       },
       "acme: stored certificate not used: ", false},
      {"unreadable",
       [](Rig&, const std::string& dir) {
         // A link to itself: open fails (ELOOP) as for a file porch may not read.
         std::filesystem::remove(dir + "/certificate.key");
         // ELOOP is not ENOENT, so the store reports an error instead of treating the key as
         // absent.
         std::filesystem::create_symlink("certificate.key", dir + "/certificate.key");
       },
       "acme: stored certificate not used: open ", false},
      {"for other names",
       [](Rig& r, const std::string&) {
         // The files stay intact and just the wanted names change, so the old certificate still
         // serves until the new one arrives.
         r.options.names = {"example.org", "new.example.org"};
       },
       "acme: the certificate names example.org, the site example.org, new.example.org: a new "
       "one is ordered",
       true},
      {"account key cut short",
       [](Rig&, const std::string& dir) {
         std::filesystem::resize_file(dir + "/account.key", 50);
         // The pair has to go as well: with a valid one in place no order would be due, and the
         // account key would not be needed.
         std::filesystem::remove(dir + "/certificate.pem");
         std::filesystem::remove(dir + "/certificate.key");
       },
       "acme: stored account key not used: ", false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    Rig first(8080, {"example.org"});
    first.make();
    first.run();
    ASSERT_EQ(first.target.installed.size(), 1u);

    Rig second(8080, {"example.org"});
    std::filesystem::copy(first.options.certsDir, second.options.certsDir);
    // Comes before make, because one case changes the options that make copies.
    c.damage(second, second.options.certsDir);
    second.stopAt = [&](milliseconds d) { return d >= seconds(3600); };
    second.make();
    second.manager->InstallStored(second.now);
    EXPECT_EQ(second.target.installed.size(), c.installedAtOnce ? 1u : 0u) << c.name;
    second.run();
    EXPECT_EQ(second.ca->ordersCreated, 1) << c.name;
    ASSERT_FALSE(second.target.installed.empty()) << c.name;
    // The last install is the one to look at, as a stored certificate may have been installed
    // before it.
    auto leaf = ReadLeaf(second.target.installed.back());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->names, second.options.names) << c.name;
    EXPECT_NE(logs.Text().find(c.logged), std::string::npos) << c.name << "\n" << logs.Text();
    // What replaced the damaged files loads again.
    auto stored = Store(second.options.certsDir).LoadCertificate();
    EXPECT_TRUE(stored && *stored) << c.name;
  }
}

TEST(Manager, TheThreadStopsWhenTheManagerGoes) {
  LogCapture logs;
  Rig rig;
  // Set before Start, because from then on the manager's thread uses the CA.
  rig.ca->down = true;
  rig.make();
  rig.manager->Start();  // fails, backs off a minute on its own thread
  // Looks every 10 ms for at most about 2 s, and goes on once the log shows that the thread has
  // reached its back-off.
  for (int i = 0; i < 200 && logs.Text().find("next try in 1m0s") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  EXPECT_NE(logs.Text().find("acme: order for example.org, www.example.org by tls-alpn-01 "
                             "failed: directory: https://ca.test/dir: Connection refused"),
            std::string::npos)
      << logs.Text();
  // This destroys the CA too, so rig.ca must not be used after it.
  rig.manager.reset();  // must not wait out the minute
}

}  // namespace
}  // namespace porch::acme
