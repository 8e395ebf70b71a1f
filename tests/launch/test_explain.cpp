/*
 * Checks the one-line report of a launch request. EscapeForLine makes any byte string printable on
 * a single line. StripUrlPrefix removes the scheme prefix in any letter case. ExplainLaunchRequest
 * reads the encoded request, writes name=value for each known parameter in its own fixed order,
 * then ends with valid, or with invalid and the first reason; EncodeLaunch from the test helpers
 * builds that encoded request from option text.
 */
#include "launch/explain.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/launch/launch_test_util.h"

using tarvo::launch::EscapeForLine;
using tarvo::launch::ExplainLaunchRequest;
using tarvo::launch::StripUrlPrefix;
using tarvo::test::EncodeLaunch;

namespace {

// -Extra is not a known parameter, so the report leaves it out; ServerTokens appears only as xxxx.
const char* const kSampleText =
    "-AppId\"lt\" -AppAction\"Start\" -LaunchParamsURL\"/portal/orvelparams.cgi?app=lt\" "
    "-ServerTokens\"DSID=6f1c0a9e; DSDID=0042\" -Host\"gateway.example.com\" "
    "-SrvCertMd5\"9E107D9D372BB6826BD81D3542A419D6\" -UserAgent\"Mozilla/5.0 Firefox/128.0\" "
    "-Locale\"en-US\" -ServerVersion\"22.7.1\" -TimeStamp\"1765500000123\" -Extra\"ignored\"";

TEST(Explain, EscapesEverythingThatCouldBreakALine) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain text 1.2-3", "plain text 1.2-3"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31m\x7f", "\\x1B[31m\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // ordinary UTF-8 kept
        {"a\xC2\x85z", "a\\u0085z"},                               // NEL
        {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},        // line/paragraph separators
        {"bad\xC3(\xFF", "bad\\xC3(\\xFF"},                        // not UTF-8
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EscapeForLine(row.in), row.out);
    }
}

// Only the scheme followed by two slashes is removed; with one slash, or without the scheme, the
// input comes back whole.
TEST(Explain, RecognisesUrlPrefixIgnoringCase) {
    EXPECT_EQ(StripUrlPrefix("tarvosecure://QUJD"), "QUJD");
    EXPECT_EQ(StripUrlPrefix("TarvoSecure://QuJd"), "QuJd");  // rest keeps its case
    EXPECT_EQ(StripUrlPrefix("tarvosecure:/QUJD"), "tarvosecure:/QUJD");
    EXPECT_EQ(StripUrlPrefix("QUJD"), "QUJD");
    EXPECT_EQ(StripUrlPrefix("tarvosecure://"), "");
}

TEST(Explain, ValidRequestListsParametersInIdOrder) {
    const std::string expected =
        "AppId=lt\n"
        "AppAction=Start\n"
        "LaunchParamsURL=/portal/orvelparams.cgi?app=lt\n"
        "ServerTokens=xxxx\n"
        "Host=gateway.example.com\n"
        "SrvCertMd5=9E107D9D372BB6826BD81D3542A419D6\n"
        "UserAgent=Mozilla/5.0 Firefox/128.0\n"
        "Locale=en-US\n"
        "ServerVersion=22.7.1\n"
        "TimeStamp=1765500000123\n"
        "valid\n";
    std::string report;
    EXPECT_TRUE(ExplainLaunchRequest(EncodeLaunch(kSampleText), report));
    EXPECT_EQ(report, expected);
    // The prefixed form, here in upper case, gives the same report as the bare encoding.
    EXPECT_TRUE(ExplainLaunchRequest("TARVOSECURE://" + EncodeLaunch(kSampleText), report));
    EXPECT_EQ(report, expected);
}

// The rows show the check order: AppAction comes first, where a lower-case start is refused and an
// undecodable or empty input fails with an empty value; AppId comes next, then Locale. Values are
// escaped in both the listing and the reason, and the last row lists Host before ORVELSwitchTrue,
// against the input order.
TEST(Explain, InvalidRequestsGiveTheFirstReason) {
    const struct {
        std::string input;
        std::string report;
    } rows[] = {
        {EncodeLaunch("-AppId\"lt\" -AppAction\"Stop\" -Host\"h\" -SrvCertMd5\"ab\""),
         "AppId=lt\nAppAction=Stop\nHost=h\nSrvCertMd5=ab\n"
         "invalid: 'Locale' is not present in the input\n"},
        {EncodeLaunch("-AppAction\"start\" -ServerTokens\"s3cret\""),
         "AppAction=start\nServerTokens=xxxx\n"
         "invalid: Invalid 'AppAction' present in the input = start\n"},
        {EncodeLaunch("-AppAction\"St\nop\""),
         "AppAction=St\\nop\n"
         "invalid: Invalid 'AppAction' present in the input = St\\nop\n"},
        {"not base64!", "invalid: Invalid 'AppAction' present in the input = \n"},
        {"", "invalid: Invalid 'AppAction' present in the input = \n"},
        {EncodeLaunch("-ORVELSwitchTrue\"\" -Host\"a\tb\" -AppAction\"Stop\""),
         "AppAction=Stop\nHost=a\\tb\nORVELSwitchTrue=\n"
         "invalid: 'AppId' is not present in the input\n"},
    };
    for (const auto& row : rows) {
        std::string report;
        EXPECT_FALSE(ExplainLaunchRequest(row.input, report)) << row.input;
        EXPECT_EQ(report, row.report);
    }
}

}  // namespace
