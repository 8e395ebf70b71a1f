// Fuzzer for the version comparison behind upgrade decisions.
//
// The input holds two NUL-terminated texts (client, then server; a missing
// terminator ends the input). Every comparison must end, give -1, 0 or 1, and
// agree with the comparison the other way round: newer one way is older the
// other, equal is equal both ways. A text made only of digits and separators
// equals itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "setup/BrakkenSetupUtils.h"

namespace {

bool OnlyDigitsAndSeparators(const std::string& s) {
    return s.find_first_not_of("0123456789 ,.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string client = input.substr(0, cut);
    std::string server;
    if (cut != std::string::npos) {
        server = input.substr(cut + 1);
        server = server.substr(0, server.find('\0'));
    }

    const int forward = dsCompareVersion(client.c_str(), server.c_str());
    const int backward = dsCompareVersion(server.c_str(), client.c_str());
    CHECK(forward >= -1 && forward <= 1);
    CHECK(backward >= -1 && backward <= 1);
    if (forward == 0) {
        CHECK(backward == 0);
    }
    if (forward == 1) {
        CHECK(backward == -1);
    }
    if (!client.empty() && OnlyDigitsAndSeparators(client)) {
        CHECK(dsCompareVersion(client.c_str(), client.c_str()) == 0);
    }
    return 0;
}
