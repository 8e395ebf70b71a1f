// Fuzzer for the applet page scanner: arbitrary bytes arrive as the gateway's
// applet page (any bytes, NUL included, cut anywhere) and go through the
// tolerant scan of the tag's attributes and parameters.
//
// Checked properties: the scan never reads outside the page (the sanitizers
// watch), ends, and answers 0 (with the client's own table) or 4.
#include <cstdint>
#include <cstdio>

#include "foundation/str.h"
#include "fuzz/fuzz_check.h"
#include "net/dsclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    static DSClient* client = new DSClient();
    client->resetParams();
    const DSStr page(nullptr, reinterpret_cast<const char*>(data), static_cast<int>(size));
    DSHash* params = nullptr;
    const int rc = client->parseJavaAppLaunchParams(page, &params);
    CHECK(rc == DSCLIENT_E_SUCCESS || rc == DSCLIENT_E_UNEXPECTED);
    CHECK(rc != DSCLIENT_E_SUCCESS || params == &client->params());
    CHECK(rc == DSCLIENT_E_SUCCESS || params == nullptr);
    return 0;
}
