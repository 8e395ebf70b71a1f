// AES key wrap of 32 bytes of key data under a 256-bit key: dsoAESWrap against
// OpenSSL's own EVP_aes_256_wrap() in the same run. Both set the key once and
// wrap repeatedly, as a caller wrapping many keys under one KEK does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "sslbridge.h"

namespace {

constexpr unsigned char kKek[32] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
constexpr unsigned char kKeyData[32] = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

void BM_dsoAESWrap_Encrypt32(benchmark::State& state) {
    dsoAESWrap wrap;
    if (!wrap.SetEncryptKey(kKek, sizeof kKek)) {
        state.SkipWithError("SetEncryptKey failed");
        return;
    }
    unsigned char out[40];
    for (auto _ : state) {
        if (!wrap.Encrypt(out, kKeyData, sizeof kKeyData)) {
            state.SkipWithError("Encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dsoAESWrap_Encrypt32);

void BM_EVP_aes_256_wrap_Encrypt32(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kKek, nullptr) != 1) {
        state.SkipWithError("EVP_EncryptInit_ex failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    unsigned char out[40];
    for (auto _ : state) {
        int n = 0;
        // Each update of OpenSSL's wrap cipher is one complete wrap.
        if (EVP_EncryptUpdate(ctx, out, &n, kKeyData, sizeof kKeyData) != 1 || n != 40) {
            state.SkipWithError("EVP wrap failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EVP_aes_256_wrap_Encrypt32);

}  // namespace
