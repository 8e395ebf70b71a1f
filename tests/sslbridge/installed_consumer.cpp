// A component of the product family as it builds against an installed
// libsslbridge: this header and the library, nothing else.
#include <sslbridge.h>

#include <cstdio>
#include <cstring>

int main() {
    dsoAESWrap wrap;
    if (!wrap.Validate()) {
        std::puts("key wrap failed");
        return 1;
    }
    unsigned char key[32] = {1}, iv[16] = {2}, in[32] = {3}, out[32], back[32];
    if (!dsoAESCipher<256>::Encrypt(out, iv, key, in, sizeof in) ||
        !dsoAESCipher<256>::Decrypt(back, iv, key, out, sizeof out) ||
        std::memcmp(back, in, sizeof in) != 0) {
        std::puts("cipher failed");
        return 2;
    }
    if (dsFipsSetPath() != DSFIPS_E_FAILED || dsFipsMode() != 0) {
        std::puts("FIPS state unexpected");
        return 3;
    }
    dsPrintLogs(__FILE__, __LINE__, "consumer", "hello from %s", "the consumer");
    std::printf("%s\nconsumer ok\n", dsGet_OpenSSL_Version());
    return 0;
}
