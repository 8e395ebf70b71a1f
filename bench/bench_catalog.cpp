// Speed of the resource catalog: loading a catalog the size the program ships
// with its language overlay, loading a 10 000-id catalog, and lookups with and
// without arguments in the large one.
//
// The catalogs are written to a scratch folder at start and removed at exit.
// When the source tree holds the shipped catalogs (resources/), they are
// loaded too, with the German overlay.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/ResourceCatalog.h"

namespace {

using namespace kel::CatalogUtil;

constexpr unsigned kLargeIds = 10000;

std::string g_dir;

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

void Write(const std::string& path, const std::string& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "\xEF\xBB\xBF" << body;
}

// A catalog shaped like the shipped ones: comments, blank lines, a text per id,
// a few with placeholders and escapes.
std::string CatalogBody(unsigned count, unsigned stride, const std::string& flavour) {
    std::string body = "; Messages (" + flavour + ")\n";
    for (unsigned i = 1; i <= count; ++i) {
        const unsigned id = i * stride;
        body += "\n[" + std::to_string(id) + "]\n";
        if (i % 10 == 0) {
            body += "Value = " + flavour + " message " + std::to_string(id) +
                    " for \"{0}\" failed with code {1:h} after {2} attempts.\\nTry again.\n";
        } else {
            body += "Value = " + flavour + " text of message " + std::to_string(id) +
                    ", long enough to look like a sentence a user reads.\n";
        }
    }
    return body;
}

void MakeCatalogs() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/bench-catalog-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        return;
    }
    g_dir = dir;
    Write(dir + "/Small_EN.txt", CatalogBody(24, 1, "English"));
    Write(dir + "/Small_DE.txt", CatalogBody(24, 1, "Deutsch"));
    Write(dir + "/Large_EN.txt", CatalogBody(kLargeIds, 3, "English"));
}

void LoadOnce(benchmark::State& state, const std::wstring& path, const wchar_t* language) {
    size_t size = 0;
    for (auto _ : state) {
        ResourceCatalog catalog;
        if (!catalog.load(path.c_str(), language)) {
            state.SkipWithError("catalog did not load");
            return;
        }
        size = catalog.getSize();
        benchmark::DoNotOptimize(size);
    }
    state.counters["ids"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations());
}

void BM_LoadSmallWithOverlay(benchmark::State& state) {
    LoadOnce(state, Wide(g_dir + "/Small_EN.txt"), L"de");
}
BENCHMARK(BM_LoadSmallWithOverlay)->Unit(benchmark::kMicrosecond);

void BM_LoadShippedWithOverlay(benchmark::State& state) {
    const std::string base = std::string(TARVO_SOURCE_DIR) + "/resources/ORVELResource_EN.txt";
    if (!std::filesystem::exists(base)) {
        state.SkipWithError("no shipped catalogs in this source tree");
        return;
    }
    LoadOnce(state, Wide(base), L"de");
}
BENCHMARK(BM_LoadShippedWithOverlay)->Unit(benchmark::kMicrosecond);

void BM_LoadLarge(benchmark::State& state) {
    LoadOnce(state, Wide(g_dir + "/Large_EN.txt"), L"en-us");
}
BENCHMARK(BM_LoadLarge)->Unit(benchmark::kMillisecond);

ResourceCatalog& Large() {
    static ResourceCatalog* catalog = [] {
        auto* c = new ResourceCatalog;
        c->load(Wide(g_dir + "/Large_EN.txt").c_str(), L"en-us");
        return c;
    }();
    return *catalog;
}

// Plain lookups spread over the whole table.
void BM_GetString(benchmark::State& state) {
    ResourceCatalog& catalog = Large();
    unsigned i = 0;
    std::wstring text;
    for (auto _ : state) {
        const unsigned id = (i++ % kLargeIds + 1) * 3;
        benchmark::DoNotOptimize(catalog.getString(id, text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetString);

// The certificate prompt's kind of lookup: one text argument (a host name).
void BM_GetStringWithHost(benchmark::State& state) {
    ResourceCatalog& catalog = Large();
    unsigned i = 0;
    for (auto _ : state) {
        ResourceStringArguments args{(i++ % (kLargeIds / 10) + 1) * 30, {}};
        args.arguments << L"gateway.example.com";
        benchmark::DoNotOptimize(catalog.getString(args));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStringWithHost);

// Three typed arguments: text, a hexadecimal number, a decimal number.
void BM_GetStringWithThreeArguments(benchmark::State& state) {
    ResourceCatalog& catalog = Large();
    unsigned i = 0;
    for (auto _ : state) {
        ResourceStringArguments args{(i % (kLargeIds / 10) + 1) * 30, {}};
        args.arguments << L"gateway.example.com" << 0x80004005u << static_cast<int32_t>(i % 4);
        ++i;
        benchmark::DoNotOptimize(catalog.getString(args));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStringWithThreeArguments);

// A missing id: the unknown-id text is built each time.
void BM_GetStringUnknown(benchmark::State& state) {
    ResourceCatalog& catalog = Large();
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalog.getString(1u));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStringUnknown);

}  // namespace

int main(int argc, char** argv) {
    MakeCatalogs();
    if (g_dir.empty()) {
        std::fprintf(stderr, "bench_catalog: cannot make a scratch folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
