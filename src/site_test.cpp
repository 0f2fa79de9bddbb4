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

}  // namespace
}  // namespace app
