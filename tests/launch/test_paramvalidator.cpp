#include "launch/paramvalidator.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/launch/launch_test_util.h"

namespace {

std::string S(const DSStr& s) {
    return std::string(s.str(), static_cast<size_t>(s.len()));
}

// A complete, valid Start request; tests remove or change single entries.
std::map<std::string, std::string> ValidStart() {
    return {{"AppId", "lt"},
            {"AppAction", "Start"},
            {"LaunchParamsURL", "/portal/orvelparams.cgi?app=lt"},
            {"ServerTokens", "DSID=abc"},
            {"Host", "gw.example.com"},
            {"SrvCertMd5", "9e107d9d372bb6826bd81d3542a419d6"},
            {"UserAgent", "Mozilla/5.0"},
            {"Locale", "en-US"},
            {"ServerVersion", "22.7.1"},
            {"TimeStamp", "1765500000123"}};
}

void Fill(CmdLine& cmd, const std::map<std::string, std::string>& params) {
    for (const auto& [key, value] : params) {
        cmd.ParseParam(key.c_str(), true);
        cmd.ParseParam(value.c_str(), false);
    }
}

struct Outcome {
    bool valid;
    std::string message;
};

Outcome ValidateAs(const char* action, std::map<std::string, std::string> params) {
    params["AppAction"] = action;
    CmdLine cmd;
    Fill(cmd, params);
    ParamValidatorFactory factory(&cmd);
    std::unique_ptr<ParamValidator> v(factory.GetCmdValidator(DSStr(action)));
    if (!v) {
        return {false, S(factory.GetFailureMessage())};
    }
    const bool ok = v->Validate();
    return {ok, S(v->GetFailureMessage())};
}

TEST(ParamValidatorFactory, PicksValidatorByExactActionName) {
    CmdLine cmd;
    ParamValidatorFactory factory(&cmd);
    const std::list<PARAM_ID> full = {PARAM_APPID,        PARAM_APPACTION, PARAM_LAUNCHPARAMSURL,
                                      PARAM_SERVERTOKENS, PARAM_HOST,      PARAM_SRVCERTMD5,
                                      PARAM_USERAGENT,    PARAM_LOCALE,    PARAM_SERVERVERSION,
                                      PARAM_TIMESTAMP};
    const std::list<PARAM_ID> stop = {PARAM_APPID,      PARAM_APPACTION, PARAM_HOST,
                                      PARAM_SRVCERTMD5, PARAM_LOCALE,    PARAM_TIMESTAMP};
    const std::list<PARAM_ID> cookie = {PARAM_APPID,       PARAM_APPACTION, PARAM_HOST,
                                        PARAM_SRVCERTMD5,  PARAM_LOCALE,    PARAM_TIMESTAMP,
                                        PARAM_SERVERTOKENS};

    std::unique_ptr<ParamValidator> v(factory.GetCmdValidator(DSStr("Start")));
    ASSERT_NE(dynamic_cast<StartParamValidator*>(v.get()), nullptr);
    EXPECT_EQ(v->GetCheckList(), full);
    v.reset(factory.GetCmdValidator(DSStr("Stop")));
    ASSERT_NE(dynamic_cast<StopParamValidator*>(v.get()), nullptr);
    EXPECT_EQ(v->GetCheckList(), stop);
    v.reset(factory.GetCmdValidator(DSStr("Uninstall")));
    ASSERT_NE(dynamic_cast<UnInstallParamValidator*>(v.get()), nullptr);
    EXPECT_EQ(v->GetCheckList(), full);
    v.reset(factory.GetCmdValidator(DSStr("SetHSCookie")));
    ASSERT_NE(dynamic_cast<SetCookieParamValidator*>(v.get()), nullptr);
    EXPECT_EQ(v->GetCheckList(), cookie);
    EXPECT_EQ(S(factory.GetFailureMessage()), "");

    for (const char* bad : {"start", "START", "", "Starts", "Sta", "UnInstall", "sethscookie"}) {
        EXPECT_EQ(factory.GetCmdValidator(DSStr(bad)), nullptr) << bad;
        EXPECT_EQ(S(factory.GetFailureMessage()),
                  std::string("Invalid 'AppAction' present in the input = ") + bad);
    }
}

TEST(ParamValidator, LowerCaseStartFailsAtTheFactory) {
    const Outcome o = ValidateAs("start", ValidStart());
    EXPECT_FALSE(o.valid);
    EXPECT_EQ(o.message, "Invalid 'AppAction' present in the input = start");
}

// Every single-parameter check: absent, length bounds and character rules.
TEST(ParamValidator, SingleParameterChecks) {
    using Check = bool (ParamValidator::*)();
    struct Row {
        const char* key;
        Check check;
        std::optional<std::string> value;  // nullopt: absent
        const char* message;               // nullptr: passes
    };
    const Row rows[] = {
        {"AppId", &ParamValidator::ValidateAppId, std::nullopt,
         "'AppId' is not present in the input"},
        {"AppId", &ParamValidator::ValidateAppId, "", "Invalid 'AppId' present in the input"},
        {"AppId", &ParamValidator::ValidateAppId, "abcdefghij", nullptr},
        {"AppId", &ParamValidator::ValidateAppId, "abcdefghijk",
         "Invalid 'AppId' present in the input"},
        {"AppId", &ParamValidator::ValidateAppId, "lt2", "'AppId' conatins unexpected character"},
        {"AppId", &ParamValidator::ValidateAppId, "l\xC3\xA9",
         "'AppId' conatins unexpected character"},
        {"AppAction", &ParamValidator::ValidateAppAction, std::nullopt,
         "'AppAction' is not present in the input"},
        {"AppAction", &ParamValidator::ValidateAppAction, "SetHSCookieX", nullptr},
        {"AppAction", &ParamValidator::ValidateAppAction, "SetHSCookieXY",
         "Invalid 'AppAction' present in the input"},
        {"AppAction", &ParamValidator::ValidateAppAction, "St art",
         "'AppAction' conatins unexpected character"},
        {"ServerTokens", &ParamValidator::ValidateServerToken, std::nullopt,
         "'ServerTokens' is not present in the input"},
        {"ServerTokens", &ParamValidator::ValidateServerToken, "",
         "Invalid 'ServerTokens' present in the input"},
        {"ServerTokens", &ParamValidator::ValidateServerToken, std::string(3072, '\x01'), nullptr},
        {"ServerTokens", &ParamValidator::ValidateServerToken, std::string(3073, 'a'),
         "Invalid 'ServerTokens' present in the input"},
        {"Host", &ParamValidator::ValidateHost, std::nullopt, "'Host' is not present in the input"},
        {"Host", &ParamValidator::ValidateHost, "", "Invalid 'Host' present in the input"},
        {"Host", &ParamValidator::ValidateHost, std::string(255, 'h'), nullptr},
        {"Host", &ParamValidator::ValidateHost, std::string(256, 'h'),
         "Invalid 'Host' present in the input"},
        {"Host", &ParamValidator::ValidateHost, "gw:8443 \xC3\xA9", nullptr},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, std::nullopt,
         "'SrvCertMd5' is not present in the input"},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, "9E107D9D372BB6826BD81D3542A419D6",
         nullptr},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, "9e107d9d372bb6826bd81d3542a419d6",
         nullptr},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, "9e107d9d372bb6826bd81d3542a419d6a",
         "Invalid 'SrvCertMd5' present in the input"},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, "",
         "Invalid 'SrvCertMd5' present in the input"},
        {"SrvCertMd5", &ParamValidator::ValidateSrvMd5, "9G",
         "'SrvCertMd5' conatins unexpected character"},
        {"UserAgent", &ParamValidator::ValidateUserAgent, std::nullopt,
         "'UserAgent' is not present in the input"},
        {"UserAgent", &ParamValidator::ValidateUserAgent, std::string(4096, 'u'), nullptr},
        {"UserAgent", &ParamValidator::ValidateUserAgent, std::string(4097, 'u'),
         "Invalid 'UserAgent' present in the input"},
        {"UserAgent", &ParamValidator::ValidateUserAgent, "",
         "Invalid 'UserAgent' present in the input"},
        {"Locale", &ParamValidator::ValidateLocale, std::nullopt,
         "'Locale' is not present in the input"},
        {"Locale", &ParamValidator::ValidateLocale, "zh-TW", nullptr},
        {"Locale", &ParamValidator::ValidateLocale, "abcde-ghij", nullptr},
        {"Locale", &ParamValidator::ValidateLocale, "abcde-ghijk",
         "Invalid 'Locale' present in the input"},
        {"Locale", &ParamValidator::ValidateLocale, "", "Invalid 'Locale' present in the input"},
        {"Locale", &ParamValidator::ValidateLocale, "en_US",
         "'Locale' conatins unexpected character"},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, std::nullopt,
         "'ServerVersion' is not present in the input"},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, "  9.1.18 \t", nullptr},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, "  123456789012345  ", nullptr},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, "1234567890123456",
         "Invalid 'ServerVersion' present in the input"},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, "   ",
         "Invalid 'ServerVersion' present in the input"},
        {"ServerVersion", &ParamValidator::ValidateServerVersion, "9.1R18",
         "'ServerVersion' conatins unexpected character"},
        {"TimeStamp", &ParamValidator::ValidateTimeStamp, std::nullopt,
         "'Timestamp' is not present in the input"},
        {"TimeStamp", &ParamValidator::ValidateTimeStamp, "1765500000123", nullptr},
        {"TimeStamp", &ParamValidator::ValidateTimeStamp, "17655000001234",
         "Invalid 'Timestamp' present in the input"},
        {"TimeStamp", &ParamValidator::ValidateTimeStamp, "",
         "Invalid 'Timestamp' present in the input"},
        {"TimeStamp", &ParamValidator::ValidateTimeStamp, " 176550000012",
         "'Timestamp' conatins unexpected character"},
    };
    for (const Row& row : rows) {
        CmdLine cmd;
        if (row.value) {
            cmd.ParseParam(row.key, true);
            cmd.ParseParam(row.value->c_str(), false);
        }
        ParamValidator validator(&cmd);
        const std::string label = std::string(row.key) + "=" + row.value.value_or("<absent>");
        EXPECT_EQ((validator.*row.check)(), row.message == nullptr) << label;
        EXPECT_EQ(S(validator.GetFailureMessage()), row.message ? row.message : "") << label;
    }
}

TEST(ParamValidator, LaunchParamsUrlPageRule) {
    const struct {
        std::optional<std::string> url;
        const char* message;  // nullptr: passes
    } rows[] = {
        {"/portal/home/welcome.cgi?x=1", nullptr},
        {"/portal/orvelparams.cgi?app=lt", nullptr},
        {"/x/mtgpleasewait.cgi?a", nullptr},
        {"/x/rdremediate.cgi", nullptr},  // no "?": the ".cgi" branch
        {"/welcome.cgi", nullptr},
        {"/welcome.cgi?next=/a/b", nullptr},
        {"/portal/WELCOME.cgi?x=1", "Invalid 'LaunchParamsURL' present in the input"},
        {"/a/other.cgi?next=/welcome.cgi", "Invalid 'LaunchParamsURL' present in the input"},
        {"/a/welcome.cgix", nullptr},  // the page ends with the first ".cgi"
        {"welcome.cgi?x", "Invalid 'LaunchParamsURL'. NO slash in LaunchURL"},
        {"/portal/home/index", "Invalid 'LaunchParamsURL'. NO Qmark and No Cgi in LaunchURL"},
        {"/a/?x", "Invalid 'LaunchParamsURL' Invalid start position"},
        {"/a/b?x", "Invalid 'LaunchParamsURL' Invalid start position"},  // one-character page
        {"/a/welcome.cgi/b", "Invalid 'LaunchParamsURL' Invalid start position"},
        {"/.cgi", "Invalid 'LaunchParamsURL' present in the input"},
        {"", "Invalid 'LaunchParamsURL' present in the input"},
        {std::nullopt, "'LaunchParamsURL' is not present in the input"},
        {"/welcome.cgi?" + std::string(3072 - 13, 'q'), nullptr},
        {"/welcome.cgi?" + std::string(3073 - 13, 'q'),
         "Invalid 'LaunchParamsURL' present in the input"},
        {std::string(3060, 'a') + "/bad.cgi?x=1",  // 3072: reaches the page rule
         "Invalid 'LaunchParamsURL' present in the input"},
    };
    for (const auto& row : rows) {
        CmdLine cmd;
        if (row.url) {
            cmd.ParseParam("LaunchParamsURL", true);
            cmd.ParseParam(row.url->c_str(), false);
        }
        ParamValidator validator(&cmd);
        const std::string label = row.url.value_or("<absent>").substr(0, 60);
        EXPECT_EQ(validator.ValidateLaunchParamsURL(), row.message == nullptr) << label;
        EXPECT_EQ(S(validator.GetFailureMessage()), row.message ? row.message : "") << label;
    }
}

TEST(ParamValidator, ActionsRequireTheirOwnParameters) {
    EXPECT_TRUE(ValidateAs("Start", ValidStart()).valid);
    EXPECT_TRUE(ValidateAs("Uninstall", ValidStart()).valid);
    EXPECT_TRUE(ValidateAs("Stop", ValidStart()).valid);
    EXPECT_TRUE(ValidateAs("SetHSCookie", ValidStart()).valid);

    // Stop and SetHSCookie do not need these, whatever state they are in;
    // Start and Uninstall fail without any one of them.
    const char* notForStop[] = {"LaunchParamsURL", "ServerTokens", "UserAgent", "ServerVersion"};
    for (const char* key : notForStop) {
        auto params = ValidStart();
        params.erase(key);
        EXPECT_TRUE(ValidateAs("Stop", params).valid) << key;
        const Outcome start = ValidateAs("Start", params);
        EXPECT_FALSE(start.valid) << key;
        EXPECT_EQ(start.message, std::string("'") + key + "' is not present in the input");
        EXPECT_FALSE(ValidateAs("Uninstall", params).valid) << key;
        params[key] = "bad value \x01 with no page";
        EXPECT_TRUE(ValidateAs("Stop", params).valid) << key;
    }
    auto noUrl = ValidStart();
    noUrl.erase("LaunchParamsURL");
    noUrl.erase("UserAgent");
    noUrl.erase("ServerVersion");
    EXPECT_TRUE(ValidateAs("SetHSCookie", noUrl).valid);
}

TEST(ParamValidator, WalkStopsAtFirstFailureInListOrder) {
    // SetHSCookie checks ServerTokens last: its message appears only when all
    // earlier checks pass.
    auto params = ValidStart();
    params.erase("ServerTokens");
    EXPECT_EQ(ValidateAs("SetHSCookie", params).message,
              "'ServerTokens' is not present in the input");
    params["Locale"] = "en_US";
    EXPECT_EQ(ValidateAs("SetHSCookie", params).message, "'Locale' conatins unexpected character");

    // Several bad values: only the first in list order is reported.
    auto bad = ValidStart();
    bad["Host"] = "";
    bad["AppId"] = "toolongappid";
    bad["TimeStamp"] = "x";
    EXPECT_EQ(ValidateAs("Start", bad).message, "Invalid 'AppId' present in the input");
    bad["AppId"] = "lt";
    EXPECT_EQ(ValidateAs("Start", bad).message, "Invalid 'Host' present in the input");
    EXPECT_EQ(ValidateAs("Stop", bad).message, "Invalid 'Host' present in the input");
}

// A validator whose check list a test can set directly.
class ListValidator : public ParamValidator {
  public:
    ListValidator(CmdLine* cmd, std::list<PARAM_ID> ids) : ParamValidator(cmd) {
        m_checkList = std::move(ids);
    }
    bool Validate() override { return ValidateCheckList(); }
};

TEST(ParamValidator, EmptyListOrUnknownIdFails) {
    CmdLine cmd;
    Fill(cmd, ValidStart());
    ParamValidator base(&cmd);
    EXPECT_TRUE(base.Validate());  // the base class checks nothing
    EXPECT_FALSE(ListValidator(&cmd, {}).Validate());
    EXPECT_FALSE(ListValidator(&cmd, {PARAM_APPID, PARAM_ORVELSWITCHTRUE}).Validate());
    EXPECT_FALSE(ListValidator(&cmd, {PARAM_NONE}).Validate());
    EXPECT_TRUE(ListValidator(&cmd, {PARAM_APPID, PARAM_HOST}).Validate());
}

TEST(ParamValidator, LogsFirstFailureAndPageDetails) {
    tarvo::test::TraceLogCapture log;
    ASSERT_TRUE(log.attached());
    auto params = ValidStart();
    params["LaunchParamsURL"] = "/portal/home/welcome.cgi?x=1";
    EXPECT_TRUE(ValidateAs("Start", params).valid);
    params.erase("Locale");
    EXPECT_FALSE(ValidateAs("Stop", params).valid);
    EXPECT_FALSE(ValidateAs("stop", params).valid);

    const std::string text = log.Contents();
    using tarvo::test::HasRecord;
    const std::string module = "Orvel::CmdParser";
    EXPECT_TRUE(HasRecord(text, 4, module, "Index of ? = 23")) << text;
    EXPECT_TRUE(HasRecord(text, 4, module, "Index of slash = 13"));
    EXPECT_TRUE(HasRecord(text, 3, module, "strCGIFile = welcome.cgi"));
    EXPECT_TRUE(HasRecord(text, 1, module, "'Locale' is not present in the input"));
    EXPECT_TRUE(HasRecord(text, 1, module, "Invalid 'AppAction' present in the input = stop"));
    EXPECT_FALSE(HasRecord(text, 3, module, "'Locale' is not present in the input"));
}

}  // namespace
