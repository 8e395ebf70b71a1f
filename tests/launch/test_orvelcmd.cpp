/*
 * Tests CmdLine, the command model that receives launch parameters as key and value pairs,
 * supplied here through Feed, and answers typed questions about them. It knows eleven
 * case-sensitive key names, indexed by PARAM_ID from 1. Unknown keys and values with no key are
 * dropped, and a repeated key keeps its last value. The accessors report presence in their return
 * value and derive views from the stored text: a display name for an application id, a number from
 * TimeStamp, a browser family from UserAgent, and case-blind action tests. A trace log capture
 * checks that the token value is masked in the parser's records.
 */
#include "launch/orvelcmd.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/launch/launch_test_util.h"

using tarvo::test::Feed;

namespace {

// Length-bounded copy, so comparisons see exactly the stored bytes.
std::string S(const DSStr& s) {
    return std::string(s.str(), static_cast<size_t>(s.len()));
}

TEST(CmdLine, KnowsTheElevenKeyNamesInIdOrder) {
    CmdLine cmd;
    const char* expected[] = {"AppId",         "AppAction",  "LaunchParamsURL", "ServerTokens",
                              "Host",          "SrvCertMd5", "UserAgent",       "Locale",
                              "ServerVersion", "TimeStamp",  "ORVELSwitchTrue"};
    // Ids 1 to 11 map to the names in expected order; PARAM_NONE and 12 fall outside the range and
    // give nullptr, which a caller must check before using the name.
    for (int id = 1; id <= 11; ++id) {
        ASSERT_NE(cmd.KeyName(static_cast<PARAM_ID>(id)), nullptr) << id;
        EXPECT_STREQ(cmd.KeyName(static_cast<PARAM_ID>(id)), expected[id - 1]);
    }
    EXPECT_EQ(cmd.KeyName(PARAM_NONE), nullptr);
    EXPECT_EQ(cmd.KeyName(static_cast<PARAM_ID>(12)), nullptr);
    // A fresh model stores no values even though it knows every name.
    EXPECT_TRUE(cmd.Values().empty());
}

TEST(CmdLine, MapsApplicationIdsToDisplayNames) {
    const CmdLine cmd;
    // Known ids match in any case, as the three spellings of lt show; unknown ids, including the
    // empty one, come back unchanged in their own case, and a null id gives an empty string.
    const struct {
        const char* id;
        const char* name;
    } rows[] = {
        {"hs", "Health Scanner"},
        {"epwac", "Wayfarer Access Client"},
        {"epkel", "Tarvo Secure"},
        {"vds", "Tarvo Secure Virtual Desktop Services Client"},
        {"rss", "Tarvo Remote Session Client"},
        {"tarvo", "Tarvo Secure"},
        {"lt", "Link Tunnel"},
        {"LT", "Link Tunnel"},
        {"Lt", "Link Tunnel"},
        {"atm", "App Tunnel Manager"},
        {"hostvdi", "Hosted Virtual Desktop"},
        {"poolvdi", "Pooled Virtual Desktop"},
        {"logsend", "Log Send"},
        {"jatm", "JATM"},
        {"rdx", "RDX"},
        {"AutoRSS", "Remote Session Services"},
        {"xyz", "xyz"},
        {"XyZ", "XyZ"},  // unknown ids come back in their own case
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(S(cmd.GetAppIdMappedDetailedString(row.id)), row.name) << row.id;
    }
    EXPECT_EQ(S(cmd.GetAppIdMappedDetailedString(nullptr)), "");
}

TEST(CmdLine, KeysAreCaseSensitiveAndUnknownPairsAreDropped) {
    CmdLine cmd;
    // Only AppAction is stored: appid differs in case from AppId and Bogus is unknown, so both
    // pairs are dropped together with their values.
    Feed(cmd, {{"appid", "lt"}, {"Bogus", "1"}, {"AppAction", "Start"}});
    DSStr out("keep");
    EXPECT_FALSE(cmd.GetAppId(out));
    EXPECT_EQ(S(out), "keep");  // absent: output untouched
    EXPECT_TRUE(cmd.GetAppAction(out));
    EXPECT_EQ(S(out), "Start");
    EXPECT_EQ(cmd.Values().size(), 1u);

    // A value with no key before it, and a null text, change nothing.
    cmd.ParseParam("orphan", false);
    // A null text is ignored whether it is passed as a key or as a value.
    cmd.ParseParam(nullptr, true);
    cmd.ParseParam(nullptr, false);
    EXPECT_EQ(cmd.Values().size(), 1u);
}

TEST(CmdLine, RepeatedKeyKeepsLastValueAndKeyAloneMakesEmptyEntry) {
    CmdLine cmd;
    Feed(cmd, {{"AppId", "lt"}, {"AppId", "hs"}});
    DSStr out;
    EXPECT_TRUE(cmd.GetAppId(out));
    EXPECT_EQ(S(out), "hs");
    EXPECT_TRUE(cmd.IsAppIdHS());

    // A key seen again empties the old value even before its new value comes.
    cmd.ParseParam("AppId", true);
    EXPECT_TRUE(cmd.GetAppId(out));
    EXPECT_EQ(S(out), "");

    // A key with an empty value counts as present: the getter returns true and overwrites the
    // output with empty text, unlike an absent key, which leaves the output alone.
    Feed(cmd, {{"Host", ""}});
    out = "keep";
    EXPECT_TRUE(cmd.GetHost(out));
    EXPECT_EQ(S(out), "");
}

TEST(CmdLine, EveryTextAccessorReadsItsOwnParameter) {
    CmdLine cmd;
    Feed(cmd, {{"AppId", "v1"},
               {"AppAction", "v2"},
               {"LaunchParamsURL", "v3"},
               {"ServerTokens", "v4"},
               {"Host", "v5"},
               {"SrvCertMd5", "v6"},
               {"UserAgent", "v7"},
               {"Locale", "v8"},
               {"ServerVersion", "v9"},
               {"TimeStamp", "v10"}});
    using Getter = bool (CmdLine::*)(DSStr&) const;
    // Each accessor is reached through a member pointer so one loop covers all of them, and the
    // distinct values v1 to v10 would expose any getter that reads a neighbouring key.
    const struct {
        Getter get;
        const char* value;
    } rows[] = {
        {&CmdLine::GetAppId, "v1"},
        {&CmdLine::GetAppAction, "v2"},
        {&CmdLine::GetLaunchParamsURL, "v3"},
        {&CmdLine::GetServerToken, "v4"},
        {&CmdLine::GetHost, "v5"},
        {&CmdLine::GetSrvCertMd5, "v6"},
        {&CmdLine::GetUserAgent, "v7"},
        {&CmdLine::GetLocale, "v8"},
        {&CmdLine::GetServerVer, "v9"},
        {&CmdLine::GetTimeStamp, "v10"},
    };
    for (const auto& row : rows) {
        DSStr out;
        EXPECT_TRUE((cmd.*row.get)(out)) << row.value;
        EXPECT_EQ(S(out), row.value);
    }
    // The switch key was not fed, so the eleventh parameter reads as off.
    EXPECT_FALSE(cmd.GetSwitchStatus());
}

TEST(CmdLine, TimeStampForms) {
    // The numeric form trims white space, keeps at most ten characters and reads digits up to the
    // first non-digit: 1700000000123 gives 1700000000, 12ab34 gives 12, and text with no leading
    // digit gives 0.
    const struct {
        const char* value;
        unsigned long number;
    } rows[] = {
        {"  1700000000123  ", 1700000000},  // trimmed, first ten characters
        {"1700000000", 1700000000},
        {"42", 42},
        {"12ab34", 12},  // stops at the first non-digit
        {"", 0},
        {"abc", 0},
        {"\t9999999999999\n", 9999999999},
    };
    for (const auto& row : rows) {
        CmdLine cmd;
        Feed(cmd, {{"TimeStamp", row.value}});
        // n starts at 77 so that a result of 0 proves it was written.
        unsigned long n = 77;
        EXPECT_TRUE(cmd.GetTimeStamp(n)) << row.value;
        EXPECT_EQ(n, row.number) << row.value;
        DSStr text;
        EXPECT_TRUE(cmd.GetTimeStamp(text));
        EXPECT_EQ(S(text), row.value);  // the text form is not trimmed
    }

    CmdLine absent;
    unsigned long n = 77;
    DSStr text("stale");
    // When TimeStamp is absent, both forms return false and still clear their output, n to 0 and
    // the text to empty, unlike the getter below.
    EXPECT_FALSE(absent.GetTimeStamp(n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(absent.GetTimeStamp(text));
    EXPECT_EQ(S(text), "");  // emptied even when absent
}

TEST(CmdLine, BrowserFamilyFromUserAgent) {
    // The marker search is case-sensitive and ordered: when both markers appear, the one that
    // yields firefox wins; the other alone yields ie; an agent with neither, including an empty
    // one, yields chrome.
    const struct {
        const char* agent;
        const char* family;
    } rows[] = {
        {"Mozilla/5.0 Gecko/20100101 Firefox/128.0", "firefox"},
        {"Mozilla/5.0 Edge/18 Firefox/1", "firefox"},  // Firefox wins over Edge
        {"Mozilla/5.0 Chrome/70 Safari/537.36 Edge/18.17763", "ie"},
        {"Mozilla/5.0 AppleWebKit Safari/605", "chrome"},
        {"mozilla firefox edge", "chrome"},  // case-sensitive search
        {"", "chrome"},
    };
    for (const auto& row : rows) {
        CmdLine cmd;
        Feed(cmd, {{"UserAgent", row.agent}});
        DSStr out;
        EXPECT_TRUE(cmd.GetBrowserString(out));
        EXPECT_EQ(S(out), row.family) << row.agent;
    }
    // Without a UserAgent the getter fails and leaves its output untouched.
    CmdLine absent;
    DSStr out("keep");
    EXPECT_FALSE(absent.GetBrowserString(out));
    EXPECT_EQ(S(out), "keep");
}

TEST(CmdLine, ActionTestsIgnoreCase) {
    // Action tests compare the whole value ignoring case, so Starts matches nothing, and an empty
    // or absent action matches none of them.
    const struct {
        const char* action;
        bool start, stop, uninstall, cookie;
    } rows[] = {
        {"Start", true, false, false, false},       {"START", true, false, false, false},
        {"stop", false, true, false, false},        {"UnInstall", false, false, true, false},
        {"sethscookie", false, false, false, true}, {"Starts", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& row : rows) {
        CmdLine cmd;
        Feed(cmd, {{"AppAction", row.action}});
        EXPECT_EQ(cmd.IsActionStart(), row.start) << row.action;
        EXPECT_EQ(cmd.IsActionStop(), row.stop) << row.action;
        EXPECT_EQ(cmd.IsActionUnInstall(), row.uninstall) << row.action;
        EXPECT_EQ(cmd.IsActionSetHSCookie(), row.cookie) << row.action;
    }
    CmdLine absent;
    EXPECT_FALSE(absent.IsActionStart());
    EXPECT_FALSE(absent.IsActionStop());
    EXPECT_FALSE(absent.IsAppIdHS());
}

TEST(CmdLine, SwitchCountsByPresenceAlone) {
    CmdLine cmd;
    // The switch is on when the key is present at all, even with an empty value; the lower-case
    // spelling is not the key, so it leaves the switch off despite the value 1.
    Feed(cmd, {{"ORVELSwitchTrue", ""}});
    EXPECT_TRUE(cmd.GetSwitchStatus());
    CmdLine lower;
    Feed(lower, {{"orvelswitchtrue", "1"}});
    EXPECT_FALSE(lower.GetSwitchStatus());
}

// The per-key log line must never carry the session token.
TEST(CmdLine, LogsServerTokensMasked) {
    tarvo::test::TraceLogCapture log;
    ASSERT_TRUE(log.attached());
    CmdLine cmd;
    // The three pairs cover a masked value, a logged value and an unknown key, each of which
    // writes its own records.
    Feed(cmd, {{"ServerTokens", "DSID=s3cr3t-cookie"}, {"Host", "gw.example"}, {"nope", "v"}});
    DSStr token;
    ASSERT_TRUE(cmd.GetServerToken(token));
    EXPECT_EQ(S(token), "DSID=s3cr3t-cookie");  // kept intact for the launcher

    const std::string text = log.Contents();
    using tarvo::test::HasRecord;
    const std::string module = "Orvel::CmdParser";
    // The key record and the key-with-value record are checked separately; the unknown key is
    // logged by name and is then followed by the ignore message.
    EXPECT_TRUE(HasRecord(text, 3, module, "Key = ServerTokens")) << text;
    EXPECT_TRUE(HasRecord(text, 3, module, "Key = ServerTokens, Value = xxxx"));
    EXPECT_TRUE(HasRecord(text, 3, module, "Key = Host, Value = gw.example"));
    EXPECT_TRUE(HasRecord(text, 3, module, "Key = nope"));
    EXPECT_TRUE(HasRecord(text, 3, module, "Unknown key. Ignoring"));
    // No part of the token value may appear in any record.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

}  // namespace
