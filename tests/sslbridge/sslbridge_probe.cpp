// Runs library-context and FIPS scenarios against libsslbridge in a fresh
// process (the library creates its contexts once per process), one step per
// argument, and prints one "step=result" line per step.
//
//   setup | cleanup            dsOSSLSetup / dsOSSLCleanup
//   ctx:F:N[:PATH]             dsGetLibCtx(F, N, PATH or null): "null" or a
//                              letter naming the context (A, B, ... by first sight)
//   create[:PATH]              createGlobalObject(PATH or null)
//   on | onex | off | close    the FIPS functions, results in hex
//   mode                       dsFipsMode()
//   globals                    which provider globals are set
//   digest:default             whether SHA-256 can be fetched from OpenSSL's
//                              default context (i.e. a provider serves it)
//   faults:WHAT=NAME,...       from now on, OpenSSL's load, unload or
//                              self-test of the provider NAME fails
//   race:N                     N threads make the first calls of the three
//                              ex-data index functions at the same moment
//
// The fault switch stands in for failures stock OpenSSL cannot be made to
// produce (its "base" provider is built in; unloading does not fail): this
// program defines OpenSSL's provider functions itself, so the library's calls
// reach these first, and they forward to OpenSSL unless told to fail.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <dlfcn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sslbridge.h"

namespace {

std::set<std::string> g_failLoad, g_failUnload, g_failSelfTest;

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string NameOf(const OSSL_PROVIDER* provider) {
    const char* name = provider != nullptr ? OSSL_PROVIDER_get0_name(provider) : nullptr;
    return name != nullptr ? name : "";
}

}  // namespace

extern "C" {

OSSL_PROVIDER* OSSL_PROVIDER_load(OSSL_LIB_CTX* ctx, const char* name) {
    if (name != nullptr && g_failLoad.count(name) != 0) {
        return nullptr;
    }
    static auto real = Real<OSSL_PROVIDER* (*)(OSSL_LIB_CTX*, const char*)>("OSSL_PROVIDER_load");
    return real(ctx, name);
}

int OSSL_PROVIDER_unload(OSSL_PROVIDER* provider) {
    if (g_failUnload.count(NameOf(provider)) != 0) {
        return 0;
    }
    static auto real = Real<int (*)(OSSL_PROVIDER*)>("OSSL_PROVIDER_unload");
    return real(provider);
}

int OSSL_PROVIDER_self_test(const OSSL_PROVIDER* provider) {
    if (g_failSelfTest.count(NameOf(provider)) != 0) {
        return 0;
    }
    static auto real = Real<int (*)(const OSSL_PROVIDER*)>("OSSL_PROVIDER_self_test");
    return real(provider);
}

}  // extern "C"

namespace {

std::map<OSSL_LIB_CTX*, std::string> g_labels;

std::string Label(OSSL_LIB_CTX* ctx) {
    if (ctx == nullptr) {
        return "null";
    }
    auto [it, added] = g_labels.emplace(ctx, "");
    if (added) {
        it->second = std::string(1, static_cast<char>('A' + g_labels.size() - 1));
    }
    return it->second;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

void SetFaults(const std::string& spec) {
    for (const std::string& item : Split(spec, ',')) {
        const auto eq = item.find('=');
        const std::string what = item.substr(0, eq);
        const std::string name = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (what == "load") {
            g_failLoad.insert(name);
        } else if (what == "unload") {
            g_failUnload.insert(name);
        } else if (what == "selftest") {
            g_failSelfTest.insert(name);
        }
    }
}

template <typename Fn>
std::string RaceOne(const char* name, int threads, Fn get, int (*allocate)()) {
    std::latch start(threads);
    std::vector<int> seen(threads, -2);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = get();
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    const std::set<int> distinct(seen.begin(), seen.end());
    // The next index OpenSSL hands out tells how many this class has used.
    const int next = allocate();
    char line[160];
    std::snprintf(line, sizeof line, "%s distinct=%zu index=%d cached=%d next=%d", name,
                  distinct.size(), *distinct.begin(), get(), next);
    return line;
}

void Race(int threads) {
    std::printf("%s\n", RaceOne("rsa", threads, sslbridge_get_rsa_idx, [] {
                            return RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
                        }).c_str());
    std::printf("%s\n", RaceOne("ecdsa", threads, sslbridge_get_ecdsa_idx, [] {
                            return EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
                        }).c_str());
    std::printf("%s\n", RaceOne("sslctx", threads, sslbridge_get_ssl_ctx_idx, [] {
                            return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
                        }).c_str());
}

bool DefaultContextDigests() {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_free(md);
    return md != nullptr;
}

const char* PathArg(const std::vector<std::string>& parts, std::size_t index) {
    return parts.size() > index ? parts[index].c_str() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const std::vector<std::string> parts = Split(step, ':');
        const std::string& verb = parts[0];
        std::string result;
        char hex[32];
        if (verb == "setup") {
            result = std::to_string(dsOSSLSetup());
        } else if (verb == "cleanup") {
            result = std::to_string(dsOSSLCleanup());
        } else if (verb == "ctx" && parts.size() >= 3) {
            result =
                Label(dsGetLibCtx(std::stoul(parts[1]), std::stoul(parts[2]), PathArg(parts, 3)));
        } else if (verb == "create") {
            createGlobalObject(PathArg(parts, 1));
            result = "done";
        } else if (verb == "on" || verb == "onex" || verb == "off" || verb == "close") {
            const unsigned int code = verb == "on"     ? dsFipsModeOn()
                                      : verb == "onex" ? dsFipsModeOnEx()
                                      : verb == "off"  ? dsFipsModeOff()
                                                       : dsFipsClose();
            std::snprintf(hex, sizeof hex, "0x%x", code);
            result = hex;
        } else if (verb == "mode") {
            result = std::to_string(dsFipsMode());
        } else if (verb == "globals") {
            result = std::string("default=") + (g_defaultProv != nullptr ? "1" : "0") +
                     " base=" + (g_baseProv != nullptr ? "1" : "0") +
                     " fips=" + (g_fipsProv != nullptr ? "1" : "0");
        } else if (verb == "digest") {
            result = DefaultContextDigests() ? "ok" : "fail";
        } else if (verb == "faults" && parts.size() == 2) {
            SetFaults(parts[1]);
            result = "set";
        } else if (verb == "race" && parts.size() == 2) {
            Race(std::atoi(parts[1].c_str()));
            continue;
        } else {
            std::fprintf(stderr, "unknown step '%s'\n", step.c_str());
            return 2;
        }
        std::printf("%s=%s\n", step.c_str(), result.c_str());
        std::fflush(stdout);
    }
    return 0;
}
