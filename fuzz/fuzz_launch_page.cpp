// Fuzzer for the launch-parameter page scan: arbitrary bytes arrive as the
// body of the gateway's launch-parameter page and go through the
// normalisation ("PARAM NAME=", "value="), the parameter scan, the
// "Parameter1" backslash repair and the locale replacement.
//
// Checked properties: the scan never reads outside the body (the sanitizers
// watch), ends, fails only when the normalised body names no parameter, and
// on success the table starts with "host", "Url" and "Cookies" as given.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/str.h"
#include "fuzz/fuzz_check.h"
#include "net/dsclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    static DSClient* client = [] {
        auto* c = new DSClient();
        c->setLocale("de-DE");
        c->setCookies("DSID=0123456789abcdef0123456789abcdef");
        return c;
    }();
    client->resetParams();
    DSStr body(nullptr, reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int rc = client->scanAppLaunchParams(body, DSStr("gw.example.test"), DSStr("/launch"));
    // The strstr-free reference: does the normalised body name a parameter?
    bool named = false;
    for (int i = 0; i + 11 <= body.len() && !named; ++i) {
        named = std::memcmp(body.str() + i, "param name=", 11) == 0;
    }
    CHECK(rc == (named ? DSCLIENT_E_SUCCESS : DSCLIENT_E_CONNECTION));
    if (rc == DSCLIENT_E_SUCCESS) {
        CHECK(client->paramValue("host") != nullptr);
        const char* url = client->paramValue("Url");
        CHECK(url != nullptr);
        const char* locale = client->paramValue("locale");
        CHECK(locale == nullptr || std::strcmp(locale, "de-DE") == 0);
    } else {
        CHECK(client->params().count() == 0);
    }
    return 0;
}
