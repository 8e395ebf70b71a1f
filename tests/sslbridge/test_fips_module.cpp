// The external FIPS module interface: when calls are forwarded, what the
// module receives, and the key wrap served by a module. The module here is a
// function table of the test that wraps keys with OpenSSL's own RFC 3394.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sslbridge.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Records what the module's table entries were given. state is the value the state slot answers
// with.
struct ModuleRecord {
    int state = 0;
    std::vector<std::string> calls;
    void* fipsContextSeen = nullptr;
    int ctxSizeSeen = 0;
    int bitsSeen = 0;
};
// The table holds plain function pointers with no place for test data, so the fake module keeps
// its record here; SetUp resets it before each test.
ModuleRecord g_module;

// The module keeps its key in the opaque context: bits, then the key bytes.
void StoreKey(WF_FIPS_AES_KEY_CTX* ctx, const unsigned char* key, int bits, bool encrypt) {
    // Byte 0 holds the key length in bytes, byte 1 the direction, and the key starts at byte 2.
    // For example, 128 bits gives opaque[0] = 16 and the key in opaque[2] to opaque[17].
    std::memset(ctx->opaque, 0, sizeof ctx->opaque);
    ctx->opaque[0] = static_cast<unsigned char>(bits / 8);
    ctx->opaque[1] = encrypt ? 1 : 0;
    std::memcpy(ctx->opaque + 2, key, static_cast<std::size_t>(bits / 8));
}

const EVP_CIPHER* WrapCipher(const WF_FIPS_AES_KEY_CTX* ctx) {
    // Any other stored length, including 32, selects the 256-bit wrap.
    switch (ctx->opaque[0]) {
        case 16:
            return EVP_aes_128_wrap();
        case 24:
            return EVP_aes_192_wrap();
        default:
            return EVP_aes_256_wrap();
    }
}

// Follows the module convention of 0 for success and 1 for failure. Only Update is called, and the
// initialisation vector is passed through as given.
int RunWrap(WF_FIPS_AES_KEY_CTX* ctx, int encrypt, unsigned char* out, const unsigned char* in,
            int inLength, const unsigned char* iv) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok =
        EVP_CipherInit_ex(c, WrapCipher(ctx), nullptr, ctx->opaque + 2, iv, encrypt) == 1 &&
        EVP_CipherUpdate(c, out, &n, in, inLength) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? 0 : 1;
}

int ModuleState(void*) {
    g_module.calls.push_back("state");
    return g_module.state;
}
int ModuleInitEncrypt(void* fipsContext, WF_FIPS_AES_KEY_CTX* ctx, int ctxSize,
                      const unsigned char* key, int bits) {
    g_module.calls.push_back("init-encrypt");
    g_module.fipsContextSeen = fipsContext;
    g_module.ctxSizeSeen = ctxSize;
    g_module.bitsSeen = bits;
    StoreKey(ctx, key, bits, true);
    return 0;
}
int ModuleInitDecrypt(void* fipsContext, WF_FIPS_AES_KEY_CTX* ctx, int ctxSize,
                      const unsigned char* key, int bits) {
    g_module.calls.push_back("init-decrypt");
    g_module.fipsContextSeen = fipsContext;
    g_module.ctxSizeSeen = ctxSize;
    g_module.bitsSeen = bits;
    StoreKey(ctx, key, bits, false);
    return 0;
}
int ModuleTerm(WF_FIPS_AES_KEY_CTX*) {
    g_module.calls.push_back("term");
    return 0;
}
int ModuleWrap(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, const unsigned char* in,
               unsigned int length, const unsigned char* iv) {
    g_module.calls.push_back("wrap");
    return RunWrap(ctx, 1, out, in, static_cast<int>(length), iv);
}
int ModuleUnwrap(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, unsigned int length,
                 const unsigned char* in, const unsigned char* iv) {
    g_module.calls.push_back("unwrap");
    // length is the unwrapped size, and the wrapped input is one 8-byte block longer; a 16-byte
    // key comes from 24 bytes.
    return RunWrap(ctx, 0, out, in, static_cast<int>(length + 8), iv);
}

class FipsModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_module = ModuleRecord{};
        // Sixty-four slots, all null except the six the module serves.
        m_table.assign(64, nullptr);
        m_table[WF_FIPS_SLOT_GET_STATE] = reinterpret_cast<void*>(ModuleState);
        m_table[WF_FIPS_SLOT_AES_INIT_ENCRYPT] = reinterpret_cast<void*>(ModuleInitEncrypt);
        m_table[WF_FIPS_SLOT_AES_INIT_DECRYPT] = reinterpret_cast<void*>(ModuleInitDecrypt);
        m_table[WF_FIPS_SLOT_AES_TERM] = reinterpret_cast<void*>(ModuleTerm);
        m_table[WF_FIPS_SLOT_AES_WRAP] = reinterpret_cast<void*>(ModuleWrap);
        m_table[WF_FIPS_SLOT_AES_UNWRAP] = reinterpret_cast<void*>(ModuleUnwrap);
        // Points the host's FIPS context at a test integer, so the init functions can be checked
        // for passing that exact pointer.
        g_FIPSContext = &m_fipsContext;
    }
    void TearDown() override {
        // Leaves the process with FIPS mode off, no module and no OpenSSL FIPS use, so later tests
        // start from defaults.
        g_pWfFipsVTable = nullptr;
        g_bWfFipsMode = 0;
        g_FIPSContext = nullptr;
        dsFipsUseOpenSSLFIPS(0);
    }
    // What a host does to put the module in charge: install its table in FIPS mode.
    void InstallModule() {
        g_pWfFipsVTable = m_table.data();
        g_bWfFipsMode = 1;
    }

    std::vector<void*> m_table;
    int m_fipsContext = 0;
};

TEST_F(FipsModuleTest, ForwardsOnlyInFipsModeWithATableAndNoModuleError) {
    const unsigned char key[16] = {1};
    unsigned char out[24] = {};
    const unsigned char in[16] = {2};
    WF_FIPS_AES_KEY_CTX ctx{};

    struct Case {
        const char* name;
        int mode;
        bool table;
        int state;
        int expected;      // of the init, wrap and unwrap functions
        int expectedTerm;  // of wfFipsAesTerm
    };
    // Only the last case forwards. With FIPS mode off, wfFipsAesTerm still returns 0, while the
    // other functions report the module unavailable.
    const Case cases[] = {
        {"FIPS mode off", 0, true, 0, DSFIPS_E_MODULE_UNAVAILABLE, 0},
        {"no module table", 1, false, 0, DSFIPS_E_MODULE_UNAVAILABLE, DSFIPS_E_MODULE_UNAVAILABLE},
        {"module in error", 1, true, WF_FIPS_STATE_ERROR, DSFIPS_E_MODULE_UNAVAILABLE,
         DSFIPS_E_MODULE_UNAVAILABLE},
        {"module ready", 1, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        g_bWfFipsMode = c.mode;
        g_pWfFipsVTable = c.table ? m_table.data() : nullptr;
        g_module.state = c.state;
        g_module.calls.clear();
        // The context size is 256 and the key 128 bits; the asserts after the loop expect to see
        // exactly these values.
        EXPECT_EQ(wfFipsAesInitWithEncryptKey(&ctx, 256, key, 128), c.expected) << c.name;
        EXPECT_EQ(wfFipsAesKeyWrapEncrypt(&ctx, out, in, 16, nullptr), c.expected) << c.name;
        EXPECT_EQ(wfFipsAesInitWithDecryptKey(&ctx, 256, key, 128), c.expected) << c.name;
        // out serves as both input and output; only the "module ready" case reaches the module
        // with it.
        EXPECT_EQ(wfFipsAesKeyWrapDecrypt(&ctx, out, 16, out, nullptr), c.expected) << c.name;
        EXPECT_EQ(wfFipsAesTerm(&ctx), c.expectedTerm) << c.name;
        // Counting the module's "wrap" calls confirms forwarding, beyond what the return codes
        // show.
        const bool forwarded = c.expected == 0;
        EXPECT_EQ(std::count(g_module.calls.begin(), g_module.calls.end(), "wrap"),
                  forwarded ? 1 : 0)
            << c.name;
    }
    // The init functions hand over the host's FIPS context first.
    EXPECT_EQ(g_module.fipsContextSeen, &m_fipsContext);
    EXPECT_EQ(g_module.ctxSizeSeen, 256);
    EXPECT_EQ(g_module.bitsSeen, 128);
}

TEST_F(FipsModuleTest, StateQueriesAndClosing) {
    // With no module installed, the state reads 0 and no error is reported.
    EXPECT_EQ(dsFipsGetState(nullptr), 0);
    EXPECT_EQ(dsFipsModeError(nullptr), 0);
    InstallModule();
    g_module.state = WF_FIPS_STATE_ERROR;
    EXPECT_EQ(dsFipsGetState(nullptr), WF_FIPS_STATE_ERROR);
    EXPECT_EQ(dsFipsModeError(nullptr), 1);
    // State 1 is not the error state, so no error is reported.
    g_module.state = 1;
    EXPECT_EQ(dsFipsModeError(nullptr), 0);

    // Closing ends FIPS mode (no OpenSSL FIPS provider was loaded) and forgets the module.
    EXPECT_EQ(dsFipsClose(), 0u);
    EXPECT_EQ(g_pWfFipsVTable, nullptr);
    EXPECT_EQ(dsFipsMode(), 0);
    EXPECT_EQ(dsFipsGetState(nullptr), 0);
}

TEST_F(FipsModuleTest, SettersAndUnsupportedPath) {
    EXPECT_EQ(dsFipsUseOpenSSLFIPS(1), 1);
    EXPECT_EQ(dsFipsUsingOpenSSLFIPS(), 1);
    EXPECT_EQ(dsFipsUseOpenSSLFIPS(0), 0);
    EXPECT_EQ(dsFipsUsingOpenSSLFIPS(), 0);
    EXPECT_EQ(dsFipsSetPath(), 0xE0050006u);
}

TEST_F(FipsModuleTest, KeyWrapGoesThroughTheModuleInFipsMode) {
    InstallModule();
    {
        // Constructing the wrap and validating it already drive both wrap and unwrap through the
        // module, with a context size of 256 and 128-bit keys.
        dsoAESWrap wrap;
        EXPECT_TRUE(wrap.Validate());
        EXPECT_NE(std::find(g_module.calls.begin(), g_module.calls.end(), "wrap"),
                  g_module.calls.end());
        EXPECT_NE(std::find(g_module.calls.begin(), g_module.calls.end(), "unwrap"),
                  g_module.calls.end());
        EXPECT_EQ(g_module.ctxSizeSeen, 256);
        EXPECT_EQ(g_module.bitsSeen, 128);

        // Key lengths in bytes reach the module in bits; bits stay bits.
        const unsigned char key[32] = {9};
        ASSERT_TRUE(wrap.SetEncryptKey(key, 32));
        EXPECT_EQ(g_module.bitsSeen, 256);
        ASSERT_TRUE(wrap.SetEncryptKey(key, 192));
        EXPECT_EQ(g_module.bitsSeen, 192);
        // The record is cleared so the check after the scope sees only what the destructor does.
        g_module.calls.clear();
    }
    // Destroying the wrap queries the module's state and then terminates its key context, in that
    // order.
    EXPECT_EQ(g_module.calls, std::vector<std::string>({"state", "term"}));

    // A module that reports its error state serves nothing.
    g_module.state = WF_FIPS_STATE_ERROR;
    // A fresh wrap validates through the module, which now reports its error state.
    dsoAESWrap refused;
    EXPECT_FALSE(refused.Validate());
}

TEST_F(FipsModuleTest, KeyWrapStaysWithOpenSSLWhileFipsModeIsOff) {
    // The module table is present but FIPS mode is 0, so the module must receive no call at all.
    g_pWfFipsVTable = m_table.data();  // installed, but FIPS mode is off
    {
        dsoAESWrap wrap;
        EXPECT_TRUE(wrap.Validate());
    }
    EXPECT_TRUE(g_module.calls.empty());

    // FIPS mode without a module table: the module's path fails closed.
    g_pWfFipsVTable = nullptr;
    g_bWfFipsMode = 1;
    dsoAESWrap wrap;
    const unsigned char key[16] = {};
    // The key is refused here, not at construction, and validation fails as well.
    EXPECT_FALSE(wrap.SetEncryptKey(key, 16));
    EXPECT_FALSE(wrap.Validate());
}

}  // namespace
