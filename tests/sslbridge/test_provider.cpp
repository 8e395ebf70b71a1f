// A provider module with no algorithms, for the tests: copied into a plug-in
// folder as "fips.so" or "libZEFT-key-provider.so", it lets OpenSSL load a
// provider of that name for real. Its self-test passes.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>

namespace {

int SelfTest(void*) {
    return 1;
}

void Teardown(void*) {}

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(Teardown)},
    {OSSL_FUNC_PROVIDER_SELF_TEST, reinterpret_cast<void (*)(void)>(SelfTest)},
    {0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE*,
                                                                         const OSSL_DISPATCH*,
                                                                         const OSSL_DISPATCH** out,
                                                                         void** provctx) {
    *out = kDispatch;
    *provctx = const_cast<OSSL_DISPATCH*>(kDispatch);
    return 1;
}
