#include "site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ListenerSettingsChangedTest, AddressesAndEveryHTTPSSettingWaitForARestart) {
  models::Config before;
  before.PostsMaxCountOnPage = 5;
  models::Config after = before;
  EXPECT_THAT(listenerSettingsChanged(before, after), IsEmpty());
  after.PostsMaxCountOnPage = 6;  // takes effect at once: not listed
  after.LocalPort = ":9090";
  after.TLSNames = {"www.example.org"};
  after.TLSCertFile = "new.pem";
  after.HSTSMaxAge = 60;
  after.ACMEEmail = "you@example.org";
  EXPECT_THAT(listenerSettingsChanged(before, after),
              ElementsAre("LocalPort", "TLSNames", "TLSCertFile", "ACMEEmail", "HSTSMaxAge"));
}

TEST(ListenerSettingsChangedTest, ServerDomainOnlyWithHTTPS) {
  // Without HTTPS a new ServerDomain takes effect at once (pages, feed, log prefix); with it,
  // the certificates and redirects keep the names the start set up.
  models::Config plain;
  plain.ServerDomain = "old.example";
  models::Config renamed = plain;
  renamed.ServerDomain = "new.example";
  EXPECT_THAT(listenerSettingsChanged(plain, renamed), IsEmpty());
  models::Config https = plain;
  https.TLSPort = ":8443";
  renamed.TLSPort = ":8443";
  EXPECT_THAT(listenerSettingsChanged(https, renamed), ElementsAre("ServerDomain"));
}

}  // namespace
}  // namespace app
