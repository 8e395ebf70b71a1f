// Base64 encode and decode of 1 MiB, next to OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/base64.h"

namespace {

// Plain size, and also the byte count every benchmark reports, decode included, so encode and
// decode throughputs share one unit.
constexpr int kSize = 1024 * 1024;

const std::string& Plain() {
    // Built once, on first use; the fixed seed gives the same bytes on every run, so runs can be
    // compared, and truncating rng() to char covers every byte value.
    static const std::string data = [] {
        std::mt19937 rng(42);
        std::string d(kSize, '\0');
        for (auto& c : d) {
            c = static_cast<char>(rng());
        }
        return d;
    }();
    return data;
}

const std::string& Encoded() {
    static const std::string text = [] {
        std::vector<char> out(static_cast<size_t>(DSUtilEncode64Size(kSize)));
        DSUtilEncode64(Plain().data(), kSize, out.data(), static_cast<int>(out.size()));
        // The std::string copy stops at the first NUL in the zero-filled buffer, so any unused
        // tail of the buffer is left out of the decode input.
        return std::string(out.data());
    }();
    return text;
}

void BM_DSUtilEncode64(benchmark::State& state) {
    const std::string& in = Plain();
    std::vector<char> out(static_cast<size_t>(DSUtilEncode64Size(kSize)));
    for (auto _ : state) {
        // The result goes to DoNotOptimize and ClobberMemory forces the writes to out, so the
        // compiler cannot drop the encode as dead work.
        int r = DSUtilEncode64(in.data(), kSize, out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DSUtilEncode64)->Unit(benchmark::kMicrosecond);

void BM_EVP_EncodeBlock(benchmark::State& state) {
    const std::string& in = Plain();
    // Sized with the same DSUtilEncode64Size as the DSUtil buffer, so both encoders write into
    // equal allocations.
    std::vector<unsigned char> out(static_cast<size_t>(DSUtilEncode64Size(kSize)));
    for (auto _ : state) {
        int r =
            EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), kSize);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EVP_EncodeBlock)->Unit(benchmark::kMicrosecond);

void BM_DSUtilDecode64(benchmark::State& state) {
    const std::string& text = Encoded();
    // The decode input length comes from the encoded text itself, not from kSize.
    const int n = static_cast<int>(text.size());
    std::vector<char> out(static_cast<size_t>(DSUtilDecode64Size(n)));
    for (auto _ : state) {
        int len = 0;
        int r = DSUtilDecode64(text.data(), n, out.data(), static_cast<int>(out.size()), &len);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // Counted as kSize plain bytes, not the n encoded bytes, matching the encode benchmarks'
    // figures.
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DSUtilDecode64)->Unit(benchmark::kMicrosecond);

void BM_EVP_DecodeBlock(benchmark::State& state) {
    const std::string& text = Encoded();
    const int n = static_cast<int>(text.size());
    std::vector<unsigned char> out(static_cast<size_t>(DSUtilDecode64Size(n)));
    for (auto _ : state) {
        // EVP_DecodeBlock counts padding as zero bytes, so its output length is always a multiple
        // of 3.
        int r = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), n);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EVP_DecodeBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
