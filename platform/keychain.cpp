/*
 * Looks up network passwords through libsecret's synchronous search. The protocol, server and port
 * are built into an attribute table, and the search runs with flags chosen from the load argument
 * and the process-wide interaction switch. The first matching item's secret and its user attribute
 * are copied into the caller's Item. SetUserInteractionAllowed writes the switch, a single atomic
 * flag, and each search reads it, so it may be changed from any thread between lookups.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>

namespace tarvo::keychain {

namespace {

// Starts false, so no search asks to unlock a collection until the switch is set.
std::atomic<bool> g_interactionAllowed{false};

struct HashTableUnref {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};

}  // namespace

void SetUserInteractionAllowed(bool allowed) {
    g_interactionAllowed = allowed;
}
bool UserInteractionAllowed() {
    return g_interactionAllowed;
}

int FindInternetPassword(const std::string& protocol, const std::string& server, int port,
                         bool load, Item* item) {
    // Held by a unique_ptr so the attribute table is released on every return, including the error
    // return.
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(SECRET_SCHEMA_COMPAT_NETWORK, "protocol", protocol.c_str(),
                                "server", server.c_str(), "port", port, nullptr));
    if (!attributes) {
        return -1;
    }
    // Without load the search only lists matches: no secret is fetched and nothing is unlocked, so
    // a locked collection still reports existence.
    int flags = SECRET_SEARCH_NONE;
    if (load) {
        flags |= SECRET_SEARCH_LOAD_SECRETS;
        if (g_interactionAllowed) {
            flags |= SECRET_SEARCH_UNLOCK;
        }
    }
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(nullptr, SECRET_SCHEMA_COMPAT_NETWORK, attributes.get(),
                                   static_cast<SecretSearchFlags>(flags), nullptr, &error);
    if (error != nullptr) {
        // No session bus or no Secret Service on it: nothing is stored.
        const int code = error->code != 0 ? error->code : -1;
        g_error_free(error);
        return code;
    }
    int result = -1;
    if (items != nullptr) {
        // Only the first match is used; any further items are freed unread.
        auto* found = static_cast<SecretItem*>(items->data);
        result = 0;
        if (load && item != nullptr) {
            SecretValue* secret = secret_item_get_secret(found);
            const gchar* text = secret != nullptr ? secret_value_get_text(secret) : nullptr;
            if (text == nullptr) {
                // Still locked (no interaction allowed) or not text.
                result = -1;
            } else {
                item->password = text;
                // The attribute table comes back with its own reference, so it is released only
                // after the user name has been copied out.
                GHashTable* itemAttributes = secret_item_get_attributes(found);
                const auto* user =
                    static_cast<const char*>(g_hash_table_lookup(itemAttributes, "user"));
                item->user = user != nullptr ? user : "";
                g_hash_table_unref(itemAttributes);
            }
            if (secret != nullptr) {
                secret_value_unref(secret);
            }
        }
    }
    // Drops each item's reference along with the list; the no-match case passes a null list here.
    g_list_free_full(items, g_object_unref);
    return result;
}

}  // namespace tarvo::keychain
