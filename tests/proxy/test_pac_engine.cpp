// The PAC engine's contract: what a script's answer means, the bounds on
// time and memory, the prompt bridge, and URLs that try to become code.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/dsProxyManager.h"
#include "tests/proxy/pac_test_util.h"

namespace {

using Kind = DSProxyManager::Decision::Kind;

// ProxyFromPacResult gives host:port only when the first entry is a PROXY one: after DIRECT
// nothing is returned, the keyword is read in any case and surrounding spaces are dropped, and
// ports 0, -1, 70000 and a 20-digit overflowing value are refused, as are SOCKS and HTTPS entries.
TEST(PacResult, FirstEntryDecides) {
    const struct {
        const char* result;
        const char* proxy;
    } cases[] = {
        {"PROXY p.example:8080; DIRECT", "p.example:8080"},
        {"DIRECT; PROXY p:1", ""},
        {"proxy p:1", "p:1"},
        {"  PROXY   p:1  ", "p:1"},
        {"PROXY [fe80::1]:8443", "[fe80::1]:8443"},
        {"PROXY p:70000", ""},
        {"PROXY p:0", ""},
        {"PROXY p:99999999999999999999", ""},
        {"PROXY p:-1", ""},
        {"PROXY p:", ""},
        {"PROXY ", ""},
        {"PROXY", ""},
        {"PROXYp:1", ""},
        {"SOCKS s:1080", ""},
        {"HTTPS h:443", ""},
        {"DIRECT", ""},
        {"", ""},
        {"garbage \x01\xff", ""},
        {"PROXY p.\x01\x0c"
         "ample:8080;  ",
         ""},  // found by fuzz_pac_result
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DSProxyManager::ProxyFromPacResult(c.result), c.proxy) << c.result;
    }
}

// decideWithPac turns the script's value into text as String() would: 42 becomes "42", and the
// array becomes "PROXY c:3,DIRECT", whose only entry is no valid host:port, so there is no proxy;
// undefined, null, throwing and syntax errors are failures.
TEST(PacResult, ValuesOfEveryTypeAndFailures) {
    const struct {
        const char* body;
        Kind kind;
        const char* pacResult;
        const char* proxy;
    } cases[] = {
        {"return 'PROXY a:1; DIRECT';", Kind::Pac, "PROXY a:1; DIRECT", "a:1"},
        {"return 42;", Kind::Pac, "42", ""},
        {"return {toString: function() { return 'PROXY b:2'; }};", Kind::Pac, "PROXY b:2", "b:2"},
        {"return ['PROXY c:3', 'DIRECT'];", Kind::Pac, "PROXY c:3,DIRECT", ""},
        {"return undefined;", Kind::PacFailed, "", ""},
        {"return null;", Kind::PacFailed, "", ""},
        {"throw new Error('no');", Kind::PacFailed, "", ""},
        {"return {toString: function() { throw 1; }};", Kind::PacFailed, "", ""},
        {"return (;", Kind::PacFailed, "", ""},
    };
    for (const auto& c : cases) {
        const auto decision = DSProxyManager::decideWithPac(
            std::string("function FindProxyForURL(url, host) {") + c.body + "}", "https://h/");
        EXPECT_EQ(decision.kind, c.kind) << c.body;
        EXPECT_EQ(decision.pacResult, c.pacResult) << c.body;
        EXPECT_EQ(decision.proxy, c.proxy) << c.body;
        // rfind from position 0 only checks whether reason starts with this prefix.
        if (c.kind == Kind::PacFailed) {
            EXPECT_EQ(decision.reason.rfind("Fail to execute PAC Script", 0), 0u) << c.body;
        }
    }
}

// The script runs without error but defines no FindProxyForURL, and the reason must name that
// function.
TEST(PacResult, NoFindProxyForURLIsAFailure) {
    const auto decision = DSProxyManager::decideWithPac("var x = 1;", "https://h/");
    EXPECT_EQ(decision.kind, Kind::PacFailed);
    EXPECT_NE(decision.reason.find("FindProxyForURL"), std::string::npos) << decision.reason;
}

TEST(PacBounds, EndlessScriptsStopAtTheTimeLimit) {
    // The bodies cover a plain loop, catching the limit's error, a loop inside the conversion of
    // the returned value to text, and string doubling whose memory errors are caught, so only the
    // time limit can end it.
    const char* bodies[] = {
        "while (true) {}",
        // Catching the limit's error does not keep the script running.
        "while (true) { try { while (true) {} } catch (e) {} }",
        "return {toString: function() { while (true) {} }};",
        "var s = 'x'; while (true) { try { s = s + s; } catch (e) { s = 'x'; } }",
    };
    for (const char* body : bodies) {
        auto context = DSPACScriptExecutionContext::executionContext();
        // A fresh context for each body, limited to 300 ms and 64 MiB (64 << 20 bytes).
        context->setLimits({std::chrono::milliseconds(300), std::size_t{64} << 20});
        context->setRequestURL("https://h/");
        const auto start = std::chrono::steady_clock::now();
        const auto value = context->evaluateJavaScript(
            std::string("function FindProxyForURL(url, host) {") + body + "}");
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(value.has_value()) << body;
        EXPECT_FALSE(context->lastError().empty()) << body;
        // Far below the time a missing limit would take (forever).
        EXPECT_LT(spent, std::chrono::seconds(10)) << body;
    }
}

TEST(PacBounds, HeapLimit) {
    auto context = DSPACScriptExecutionContext::executionContext();
    // 16 MiB of heap against 20 s of time, so memory is the limit reached; keep holds every
    // string, so none can be collected.
    context->setLimits({std::chrono::milliseconds(20000), std::size_t{16} << 20});
    context->setRequestURL("https://h/");
    const auto value = context->evaluateJavaScript(
        "function FindProxyForURL(url, host) {"
        "  var s = 'y', keep = []; while (true) { s = s + s; keep.push(s + keep.length); }"
        "}");
    EXPECT_FALSE(value.has_value());
    EXPECT_NE(context->lastError().find("memory"), std::string::npos) << context->lastError();
}

TEST(PacBounds, MissingPreambleGivesNothing) {
    auto context = DSPACScriptExecutionContext::executionContext();
    ASSERT_TRUE(context->preambleScript().has_value());
    // The context comes with a preamble; without it even a script that would return DIRECT yields
    // no value and sets an error.
    context->setPreambleScript(std::nullopt);
    context->setRequestURL("https://h/");
    EXPECT_FALSE(
        context->evaluateJavaScript("function FindProxyForURL(u, h) { return 'DIRECT'; }"));
    EXPECT_FALSE(context->lastError().empty());
}

// Hosts with quotes, backslashes, separator and control characters and one shaped like code must
// arrive unchanged, so the result is exactly url|host.
TEST(PacInjection, UrlAndHostArriveIntact) {
    const std::vector<std::string> hosts = {
        "plain.example",       "q\"uote",
        "back\\slash",         "line\xe2\x80\xa8sep",
        "para\xe2\x80\xa9sep", "x\"); alert(\"injected\"); (\"",
        "tab\there\nnewline",
    };
    for (const std::string& host : hosts) {
        const std::string url = "https://" + host + "/p";
        const auto decision = DSProxyManager::decideWithPac(
            "function FindProxyForURL(url, host) { return url + '|' + host; }", url);
        ASSERT_EQ(decision.kind, Kind::Pac) << host;
        EXPECT_EQ(decision.pacResult, url + "|" + host);
    }
}

TEST(PacBridge, OnlyItsThreeNamesAnswer) {
    const struct {
        const char* prompt;
        const char* answer;
    } cases[] = {
        {"__dnsResolve:10.1.2.3", "10.1.2.3"},
        {"__dnsResolve:localhost", "127.0.0.1"},
        {"__log:hello", ""},
        {"__primaryIPv4Addresses:", "undefined"},
        {"isValidIPv4Address:1.2.3.4", "undefined"},
        {"__dnsResolve", "undefined"},
        {"unknown:thing", "undefined"},
        {"", "undefined"},
    };
    for (const auto& c : cases) {
        // QuoteLiteral makes the prompt text a JavaScript string literal, and PacValue's String()
        // turns undefined into the text undefined.
        const auto value =
            tarvo::test::PacValue(std::string("prompt(") + tarvo::js::QuoteLiteral(c.prompt) + ")");
        ASSERT_TRUE(value.has_value()) << c.prompt;
        EXPECT_EQ(*value, c.answer) << c.prompt;
    }
}

// Exactly four dot-separated parts of 0 to 255: leading zeros pass, a leading space, a sign or a
// letter fails, and 4294967297 (2^32 + 1, which would be 1 if cut to 32 bits) is refused in the
// first or last part.
TEST(PacBridge, IsValidIPv4Address) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.2.3.4", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"0001.2.3.4", true},
        {"1..2.3", true},  // an empty part reads as 0
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"", false},
        {"a.b.c.d", false},
        {"1.2.3.-4", false},
        {" 1.2.3.4", false},
        {"4294967297.0.0.1", false},
        {"1.2.3.4294967297", false},
        {"99999999999999999999999.1.1.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DSPACScriptExecutionContext::isValidIPv4Address(c.text), c.valid) << c.text;
    }
}

TEST(ProxyExceptions, ExprMatch) {
    const struct {
        const char* host;
        const char* pattern;
        bool match;
    } cases[] = {
        {"a.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"a.example.com", "example.com", true},
        {"myexample.com", "example.com", true},
        {"10.1.2.3", "10.1.*", true},
        {"110.1.2.3", "10.1.*", true},
        {"printer.local", "*.local", true},
        {"PRINTER.LOCAL", "*.Local", true},
        {"anything", "*", true},
        {"", "", true},
        {"", "a", false},
        {"a", "ab", false},
        {"abc", "a*c", true},
        {"abd", "a*c", false},
        {"ab", "a*b*c*", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DSProxyManager::exprMatch(c.host, c.pattern), c.match)
            << c.host << " ~ " << c.pattern;
    }
}

TEST(ProxyExceptions, SubnetMatch) {
    const struct {
        const char* host;
        const char* pattern;
        bool match;
    } cases[] = {
        {"10.20.30.40", "10.0.0.0/8", true},
        {"11.20.30.40", "10.0.0.0/8", false},
        {"192.168.2.1", "192.168.1.0/24", false},
        {"192.168.1.200", "192.168.1.0/24", true},
        {"192.168.1.127", "192.168.1.0/25", true},
        {"192.168.1.128", "192.168.1.0/25", false},
        {"1.2.3.4", "0.0.0.0/0", true},
        {"1.2.3.4", "1.2.3.4/32", true},
        {"1.2.3.5", "1.2.3.4/32", false},
        {"a.b", "0.0.0.0/8", false},  // fewer parts than the address
        {"1.2.3.256", "1.2.3.0/24", true},
        {"1.2.3.256", "1.2.3.0/32", false},  // 256 is not 0
        {"4294967297.0.0.1", "1.0.0.1/32", false},
        {"1.0.0.1", "1.0.0.1/4294967297", true},
        {"proxy.local", "proxy.local", true},
        {"PROXY.local", "proxy.LOCAL", true},
        {"proxy.local", "proxy.local/", true},
        {"", "0.0.0.0/0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DSProxyManager::subnetMatch(c.host, c.pattern), c.match)
            << c.host << " in " << c.pattern;
    }
}

}  // namespace

namespace {

// What scripts write to the system log (GLib's log), collected.
std::vector<std::string>* g_messages = nullptr;

// GLib log handler: it appends to g_messages, which the test sets before installing it and clears
// only after removing it.
void Collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    g_messages->push_back(message);
}

TEST(PacBridge, LoggedTextIsShortAndOnOneLine) {
    std::vector<std::string> messages;
    g_messages = &messages;
    // Only messages in the TarvoApplicationLauncher domain, at every level, are collected.
    const guint handler =
        g_log_set_handler("TarvoApplicationLauncher", G_LOG_LEVEL_MASK, Collect, nullptr);
    const auto value = tarvo::test::PacValue(
        "(alert('a\\nb\\u0001c' + new Array(5000).join('x')), prompt('bogus:\\r\\n'), 'done')");
    g_log_remove_handler("TarvoApplicationLauncher", handler);
    g_messages = nullptr;
    ASSERT_EQ(value, "done");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("DSPACScriptExecutionContext[JS]: a\\x0Ab\\x01c", 0), 0u)
        << messages[0];
    // Over 5000 characters of alert text must be cut to at most 1027.
    EXPECT_LE(messages[0].size(), 1024u + 3u);
    EXPECT_EQ(messages[1], "bad prompt (\"bogus:\\x0D\\x0A\")");
    for (const std::string& m : messages) {
        EXPECT_EQ(m.find_first_of("\r\n\x01"), std::string::npos);
    }
}

// DSMaskUserInfo replaces the user information before '@' in the authority with xxxx; an '@' in
// the query and a file URL are left as they are.
TEST(PacLogging, UserInformationInUrlsIsMasked) {
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"http://user:pw@pac.example/p.pac", "http://xxxx@pac.example/p.pac"},
        {"http://pac.example/p.pac?a=b@c", "http://pac.example/p.pac?a=b@c"},
        {"https://u@h", "https://xxxx@h"},
        {"file:///etc/proxy.pac", "file:///etc/proxy.pac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DSMaskUserInfo(c.url), c.logged);
    }
}

}  // namespace
