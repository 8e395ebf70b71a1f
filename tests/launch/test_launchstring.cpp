/*
 * Tests the launch-string pipeline in the order it runs. DecodeLaunchString turns strict base64
 * into text and rejects anything that is not well-formed UTF-8. ScanLaunchText splits the text
 * into key/value items with offsets back into that text. MaskServerTokens uses those items to
 * replace every ServerTokens value with xxxx. RetrieveParamsAndFillDictionary chains these steps,
 * filling a dictionary with lower-cased keys and a CmdLine, and the last test reads the trace log
 * to prove no token value reaches it.
 */
#include "launch/launchstring.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/launch/launch_test_util.h"

using tarvo::launch::DecodeLaunchString;
using tarvo::launch::IsValidUtf8;
using tarvo::launch::LaunchItem;
using tarvo::launch::LaunchValues;
using tarvo::launch::MaskServerTokens;
using tarvo::launch::RetrieveParamsAndFillDictionary;
using tarvo::launch::ScanLaunchText;
using tarvo::test::EncodeLaunch;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the scanned items into plain pairs so a whole row compares in one EXPECT_EQ; the
// offsets are dropped here and checked by their own test.
Pairs Scan(std::string_view text) {
    Pairs out;
    for (const LaunchItem& item : ScanLaunchText(text)) {
        out.emplace_back(item.key, item.value);
    }
    return out;
}

// Copies exactly len() bytes, so an empty value compares by its stored length and not by a
// terminator.
std::string S(const DSStr& s) {
    return std::string(s.str(), static_cast<size_t>(s.len()));
}

TEST(LaunchStringDecode, AcceptsOnlyStrictBase64) {
    // The hand-written rows below are edits of this exact string, so the encoder output is pinned
    // first; if it changed, every row would test something else.
    const std::string good = EncodeLaunch("-AppId\"lt\"");  // "LUFwcElkImx0Ig=="
    ASSERT_EQ(good, "LUFwcElkImx0Ig==");
    // Only the canonical form, a length that needs no padding, a single pad and the empty string
    // pass; each rejected row differs from a good string by one flaw, and the NUL row is built
    // with an explicit length of 16 so the embedded NUL is kept.
    const struct {
        std::string input;
        bool ok;
        const char* why;
    } rows[] = {
        {good, true, "canonical"},
        {"LUFwcElkImx0IiAg", true, "no padding needed"},
        {"LUFwcElkImx0IiA=", true, "one pad"},
        {"", true, "empty text decodes to nothing"},
        {"LUFwcElkImx0Ig=", false, "length not a multiple of 4"},
        {"LUFwcElk\nImx0Ig==", false, "line break"},
        {"LUFwcElkImx0Ig==\n", false, "trailing line break"},
        {" LUFwcElkImx0Ig==", false, "leading space"},
        {"LUFwcElkImx0Ig==LUFw", false, "text after a padded quartet"},
        {"LUFw=ElkImx0Ig==", false, "padding in the middle"},
        {"LUFwcElkImx0I===", false, "three pads"},
        {"LUFwcElkImx0=g==", false, "pad inside last quartet"},
        {"LUFwcElk-mx0Ig==", false, "URL-safe alphabet"},
        {"LUFwcElk_mx0Ig==", false, "URL-safe alphabet"},
        {std::string("LUFwcElk\0mx0Ig==", 16), false, "NUL byte"},
        {"LUFwcElk\xC3\xA9mx0Ig=", false, "non-ASCII"},
    };
    for (const auto& row : rows) {
        // The output starts non-empty so the check below proves that a failed decode clears it
        // rather than leaving old text behind.
        std::string text = "stale";
        EXPECT_EQ(DecodeLaunchString(row.input, text), row.ok) << row.why;
        if (!row.ok) {
            EXPECT_TRUE(text.empty()) << row.why;
        }
    }
    // The round trip checks the decoded text itself, not only the verdict.
    std::string text;
    ASSERT_TRUE(DecodeLaunchString(good, text));
    EXPECT_EQ(text, "-AppId\"lt\"");
}

TEST(LaunchStringDecode, RequiresWellFormedUtf8) {
    const struct {
        std::string bytes;
        bool ok;
    } rows[] = {
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2, 3 and 4 byte forms
        {"\xC0\x80", false},                                  // overlong NUL
        {"\xE0\x80\xAF", false},                              // overlong slash
        {"\xED\xA0\x80", false},                              // surrogate
        {"\xF4\x90\x80\x80", false},                          // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false},      // truncated
        {"\xA9", false},      // lone continuation byte
        {"\xC3\x28", false},  // bad continuation
        {"\xFF", false},
    };
    // Each row is checked twice, directly and through a correct base64 wrapper, so
    // DecodeLaunchString must reject on content alone even when the base64 is valid.
    for (const auto& row : rows) {
        EXPECT_EQ(IsValidUtf8(row.bytes), row.ok) << row.bytes;
        std::string text;
        EXPECT_EQ(DecodeLaunchString(EncodeLaunch(row.bytes), text), row.ok) << row.bytes;
    }
}

TEST(LaunchStringScan, SplitsTokensAndPairs) {
    // The rows pin the scanner rules: items end at a single space followed by a hyphen, never at a
    // tab or line break; a key loses its first character, a whole UTF-8 character, when it holds a
    // hyphen; keys are trimmed of blanks, tabs and Unicode spaces but not line breaks; values stop
    // at the closing quote or the end of text and are never trimmed; duplicate keys are all kept
    // in order.
    const struct {
        std::string text;
        Pairs expected;
    } rows[] = {
        {"-AppId\"lt\" -AppAction\"Start\"", {{"AppId", "lt"}, {"AppAction", "Start"}}},
        {"-AppId \"lt\"", {{"AppId", "lt"}}},             // space before the quote
        {"-AppId\" lt\"", {{"AppId", " lt"}}},            // value is not trimmed
        {"-AppId \t\"lt\"", {{"AppId", "lt"}}},           // key trimmed of blanks and tabs
        {"-AppId\xC2\xA0\"lt\"", {{"AppId", "lt"}}},      // ...and Unicode spaces
        {"-AppId\n\"lt\"", {{"AppId\n", "lt"}}},          // but not of line breaks
        {"-Host\"\"", {{"Host", ""}}},                    // present and empty
        {"-Verbose -AppId\"lt\"", {{"AppId", "lt"}}},     // no quote: skipped
        {"-UserAgent\"Mozilla -Gecko x\" -Locale\"en\"",  // " -" ends the token
         {{"UserAgent", "Mozilla"}, {"Gecko x", ""}, {"Locale", "en"}}},
        {"-AppId\"lt\"\t-AppAction\"Start\"", {{"AppId", "lt"}}},  // tab is no separator
        {"-AppId\"lt\"\n-AppAction\"Start\"", {{"AppId", "lt"}}},  // nor a line break
        {"-AppId\"lt\"  -AppAction\"Start\"", {{"AppId", "lt"}, {"AppAction", "Start"}}},
        {"\r\n\t -AppId\"lt\" \n ", {{"AppId", "lt"}}},   // white space around items
        {"-AppId\"lt\"junk\"more\"", {{"AppId", "lt"}}},  // after the closing quote: ignored
        {"-AppId\"lt", {{"AppId", "lt"}}},                // no closing quote
        {"AppId\"lt\"", {{"AppId", "lt"}}},               // no hyphen: key kept whole
        {"App-Id\"x\"", {{"pp-Id", "x"}}},                // any hyphen drops the first char
        {"\xC3\xA9-k\"v\"", {{"-k", "v"}}},               // ...a whole character
        {"-\"v\"", {{"", "v"}}},
        {"-A\"a-b c\" -B\"x\"", {{"A", "a-b c"}, {"B", "x"}}},
        {"", {}},
        {" \t\r\n", {}},
        {"-AppId\"lt\" -AppId\"hs\"", {{"AppId", "lt"}, {"AppId", "hs"}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Scan(row.text), row.expected) << row.text;
    }
}

TEST(LaunchStringScan, ValueOffsetsPointIntoTheText) {
    // The second value starts well past the first, so an offset counted from the wrong base would
    // show up.
    const std::string text = "-AppId\"lt\" -ServerTokens\"abc\"";
    const std::vector<LaunchItem> items = ScanLaunchText(text);
    ASSERT_EQ(items.size(), 2u);
    for (const LaunchItem& item : items) {
        // MaskServerTokens receives these items together with the text, so each offset must land
        // exactly on the first byte of its value.
        EXPECT_EQ(text.substr(item.valueOffset, item.value.size()), item.value);
    }
}

TEST(LaunchStringMask, ReplacesEveryServerTokensValue) {
    // The ServerTokens key matches in any case but only as the whole key, so ServerToken and
    // XServerTokens stay as they are; empty and unterminated values are still replaced, and an
    // unterminated one stays unterminated.
    const struct {
        std::string text;
        std::string masked;
    } rows[] = {
        {"-AppId\"lt\" -ServerTokens\"DSID=abc; x=1\" -Host\"h\"",
         "-AppId\"lt\" -ServerTokens\"xxxx\" -Host\"h\""},
        {"-servertokens\"a\" -SERVERTOKENS\"b\" -ServerTokens \"c",
         "-servertokens\"xxxx\" -SERVERTOKENS\"xxxx\" -ServerTokens \"xxxx"},
        {"-ServerTokens\"\"", "-ServerTokens\"xxxx\""},
        {"-ServerToken\"a\" -XServerTokens\"b\"", "-ServerToken\"a\" -XServerTokens\"b\""},
        {"no items at all", "no items at all"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MaskServerTokens(row.text, ScanLaunchText(row.text)), row.masked) << row.text;
    }
}

TEST(LaunchStringRetrieve, FillsDictionaryAndCommandModel) {
    LaunchValues values;
    CmdLine cmd;
    // Dictionary keys are lower-cased, so later spellings overwrite earlier ones: appid ends as x
    // and host as h2.
    ASSERT_TRUE(RetrieveParamsAndFillDictionary(
        EncodeLaunch("-AppId\"lt\" -AppAction\"Start\" -appid\"x\" -Host\"h1\" -HOST\"h2\""),
        values, cmd));
    const LaunchValues expected = {{"appid", "x"}, {"appaction", "Start"}, {"host", "h2"}};
    EXPECT_EQ(values, expected);
    // The command model matches keys by exact case, so it sees only AppId and Host and keeps lt
    // and h1.
    DSStr out;
    EXPECT_TRUE(cmd.GetAppId(out));
    EXPECT_EQ(S(out), "lt");  // "appid" is not a key of the command model
    EXPECT_TRUE(cmd.GetHost(out));
    EXPECT_EQ(S(out), "h1");  // nor is "HOST"

    // A second launch string adds to and overwrites what is there.
    ASSERT_TRUE(
        RetrieveParamsAndFillDictionary(EncodeLaunch("-AppId\"hs\" -Locale\"en\""), values, cmd));
    // The dictionary is not cleared between calls, so host from the first string survives.
    EXPECT_EQ(values.at("appid"), "hs");
    EXPECT_EQ(values.at("locale"), "en");
    EXPECT_EQ(values.at("host"), "h2");
    // AppAction Start comes from the first call; the second string does not mention it.
    EXPECT_TRUE(cmd.IsAppIdHS());
    EXPECT_TRUE(cmd.IsActionStart());

    // An undecodable string adds nothing and keeps what is there.
    EXPECT_FALSE(RetrieveParamsAndFillDictionary("-AppId\"rdx\"", values, cmd));
    EXPECT_FALSE(
        RetrieveParamsAndFillDictionary(EncodeLaunch("-AppId\"rdx\"") + "\n", values, cmd));
    EXPECT_FALSE(RetrieveParamsAndFillDictionary(EncodeLaunch("-AppId\"\xC3\""), values, cmd));
    EXPECT_EQ(values.at("appid"), "hs");
    // Four keys in the command model: AppId, AppAction and Host from the first call, Locale from
    // the second, and none from the failed calls.
    EXPECT_EQ(cmd.Values().size(), 4u);
}

// The decoded text is logged for support, but the session token inside it must
// not be: anyone who can read the trace log could take over the session.
TEST(LaunchStringRetrieve, LogsDecodedTextWithTokensMasked) {
    // The capture must be attached, or an empty log would make the absence check at the end pass
    // with nothing tested.
    tarvo::test::TraceLogCapture log;
    ASSERT_TRUE(log.attached());
    LaunchValues values;
    CmdLine cmd;
    // Three spellings of the key, the last with a space before its quote and no closing quote,
    // cover every masking case in one string.
    const std::string text =
        "-AppId\"lt\" -ServerTokens\"DSID=topsecret1\" -servertokens\"topsecret2\" "
        "-SERVERTOKENS \"topsecret3";
    ASSERT_TRUE(RetrieveParamsAndFillDictionary(EncodeLaunch(text), values, cmd));
    // The dictionary keeps the real token; only the logged copy is masked.
    EXPECT_EQ(values.at("servertokens"), "topsecret3");

    const std::string logged = log.Contents();
    // The decoded line is logged with the original key spellings and spacing and only the values
    // replaced.
    EXPECT_TRUE(tarvo::test::HasRecord(logged, 3, "Orvel::setupHelper",
                                       "  Decode String Value: -AppId\"lt\" -ServerTokens\"xxxx\" "
                                       "-servertokens\"xxxx\" -SERVERTOKENS \"xxxx \n"))
        << logged;
    EXPECT_TRUE(
        tarvo::test::HasRecord(logged, 3, "Orvel::CmdParser", "Key = ServerTokens, Value = xxxx"));
    // One search covers all three secret values, since each contains topsecret.
    EXPECT_EQ(logged.find("topsecret"), std::string::npos) << logged;
}

}  // namespace
