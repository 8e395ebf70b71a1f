// Without any Secret Service (no session bus known to the process) a stored
// password is simply not found, and the answer comes at once rather than
// after a bus time-out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keychain.h"
#include "proxy/DSSystemConfiguration.h"

TEST(KeychainAbsent, NoSecretServiceIsNotFound) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    DSSystemConfiguration* config = DSSystemConfiguration::systemConfiguration();
    EXPECT_FALSE(config->isHTTPSProxyPasswordRequiredForHost("127.0.0.1", 3128));
    std::string user = "x", password = "y";
    EXPECT_FALSE(config->getHTTPSProxyUserName(&user, &password, "127.0.0.1", 3128, true));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
    tarvo::keychain::Item item;
    EXPECT_NE(tarvo::keychain::FindInternetPassword("htsx", "127.0.0.1", 3128, true, &item), 0);
}
