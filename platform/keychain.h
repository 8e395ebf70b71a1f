// Stored proxy passwords: the user's Secret Service (gnome-keyring, KWallet's
// bridge ...) through libsecret, in the network-password schema that desktop
// programs share (attributes protocol, server, port, user).
#pragma once

#include <string>

namespace tarvo::keychain {

// Whether lookups may unlock a locked collection, which asks the user.
// Process-wide, as the desktop keeps it.
void SetUserInteractionAllowed(bool allowed);
bool UserInteractionAllowed();

struct Item {
    std::string user;      // the item's "user" attribute
    std::string password;  // the secret as UTF-8 text
};

// Looks up one network password by protocol ("htsx", "htpx" ...), server and
// port. With load false only existence is tested: nothing is unlocked or
// decrypted. With load true the secret is read, unlocking first only when
// user interaction is allowed. Returns 0 when found, the GError code of a
// failure, or -1 when no item matches (also when no Secret Service runs).
int FindInternetPassword(const std::string& protocol, const std::string& server, int port,
                         bool load, Item* item);

}  // namespace tarvo::keychain
