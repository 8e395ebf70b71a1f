/*
 * Checks the parameters of a launch request, action by action. The factory maps the action text to
 * one of four validators, and each validator's constructor fills a check list of parameter ids.
 * Validate walks that list in order. Each per-parameter method reads its value from the command
 * line and runs the shared presence, length and character test; the launch-parameters URL also has
 * its gateway page extracted and matched. The first failing check ends the walk. Fail logs every
 * failure it receives and keeps the first one since the last reset, which callers read through
 * GetFailureMessage.
 */
#include "launch/paramvalidator.h"

#include <cstring>

#include "foundation/dslog.h"

namespace {

constexpr const char* kModule = "Orvel::CmdParser";

// Upper bounds in bytes. They are generous for real values and keep hostile
// ones from travelling further (into cookies, URLs and log lines).
constexpr int kMaxAppId = 10;
constexpr int kMaxAppAction = 12;
constexpr int kMaxLaunchParamsURL = 3072;
constexpr int kMaxServerToken = 3072;
constexpr int kMaxHost = 255;
constexpr int kMaxSrvCertMd5 = 32;
constexpr int kMaxUserAgent = 4096;
constexpr int kMaxLocale = 10;
constexpr int kMaxServerVersion = 15;
constexpr int kMaxTimeStamp = 13;

// The gateway pages that serve launch parameters.
constexpr const char* kLaunchPages[] = {"orvelparams.cgi", "welcome.cgi", "mtgpleasewait.cgi",
                                        "rdremediate.cgi"};

// Which bytes a value may hold. Any skips the character test, but the presence and length tests
// still apply.
enum class Chars { Any, Letters, LettersHyphen, HexDigits, Digits, DigitsDot };

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only ASCII passes these tests: every byte of a multi-byte character is >= 128
// and matches none of the ranges.
bool CharAllowed(char c, Chars rule) {
    switch (rule) {
        case Chars::Any:
            return true;
        case Chars::Letters:
            return IsLetter(c);
        case Chars::LettersHyphen:
            return IsLetter(c) || c == '-';
        case Chars::HexDigits:
            return IsHexDigit(c);
        case Chars::Digits:
            return IsDigit(c);
        case Chars::DigitsDot:
            return IsDigit(c) || c == '.';
    }
    // Reached only for a value outside the enumerators; such a rule refuses every byte.
    return false;
}

}  // namespace

ParamValidator::~ParamValidator() {
    m_checkList.clear();
}

// The base class checks nothing and passes. Each action's subclass overrides this to run its check
// list.
bool ParamValidator::Validate() {
    return true;
}

// Whether a message is kept depends only on the empty test. ValidateCheckList resets the text
// first, so the message kept is the first failure of the current walk, while every failure still
// reaches the log.
void ParamValidator::Fail(const char* message) {
    DSLOG(DSLOG_ERROR, kModule, "%s", message);
    if (m_failureMessage.empty()) {
        m_failureMessage = message;
    }
}

bool ParamValidator::ValidateCheckList() {
    // Cleared first so that a message from an earlier call does not stand for this one.
    m_failureMessage.reset();
    // Nothing is logged or kept for an empty list, so GetFailureMessage stays empty after this
    // refusal.
    if (m_checkList.empty()) {
        return false;
    }
    // Walks the ids in list order, so the list order decides which failure is reported. For Start,
    // a bad AppId is reported even when the timestamp is also bad.
    for (const PARAM_ID id : m_checkList) {
        bool ok = false;
        switch (id) {
            case PARAM_APPID:
                ok = ValidateAppId();
                break;
            case PARAM_APPACTION:
                ok = ValidateAppAction();
                break;
            case PARAM_LAUNCHPARAMSURL:
                ok = ValidateLaunchParamsURL();
                break;
            case PARAM_SERVERTOKENS:
                ok = ValidateServerToken();
                break;
            case PARAM_HOST:
                ok = ValidateHost();
                break;
            case PARAM_SRVCERTMD5:
                ok = ValidateSrvMd5();
                break;
            case PARAM_USERAGENT:
                ok = ValidateUserAgent();
                break;
            case PARAM_LOCALE:
                ok = ValidateLocale();
                break;
            case PARAM_SERVERVERSION:
                ok = ValidateServerVersion();
                break;
            case PARAM_TIMESTAMP:
                ok = ValidateTimeStamp();
                break;
            default:
                // An id with no check fails without calling Fail, so the failure message stays
                // empty for it.
                ok = false;
                break;
        }
        if (!ok) {
            // Stops at the first failure; later parameters are neither read nor logged.
            return false;
        }
    }
    return true;
}

namespace {

// Presence, length (1..maxLen bytes), then characters. Returns the message of
// the first test that fails, or an empty text when the value passes. `name`
// is the parameter as the messages spell it.
DSStr CheckValue(bool present, const DSStr& value, const char* name, int maxLen, Chars rule) {
    DSStr failure;
    if (!present) {
        failure.sprintf("'%s' is not present in the input", name);
    } else if (value.len() < 1 || value.len() > maxLen) {
        failure.sprintf("Invalid '%s' present in the input", name);
    } else {
        for (int i = 0; i < value.len(); ++i) {
            if (!CharAllowed(value[i], rule)) {
                failure.sprintf("'%s' conatins unexpected character", name);
                // Only the first bad byte is reported, and its position is not given.
                break;
            }
        }
    }
    return failure;
}

}  // namespace

bool ParamValidator::Accept(const DSStr& failure) {
    if (failure.empty()) {
        return true;
    }
    Fail(failure.str());
    return false;
}

// Each single-parameter check asks the command line for its value, whose return says whether the
// parameter was given, then hands both to CheckValue. AppId must be 1 to 10 ASCII letters.
bool ParamValidator::ValidateAppId() {
    DSStr v;
    const bool present = m_cmdLine->GetAppId(v);
    return Accept(CheckValue(present, v, "AppId", kMaxAppId, Chars::Letters));
}

bool ParamValidator::ValidateAppAction() {
    DSStr v;
    const bool present = m_cmdLine->GetAppAction(v);
    return Accept(CheckValue(present, v, "AppAction", kMaxAppAction, Chars::Letters));
}

// Tokens may hold any bytes; only presence and the 1 to 3072 byte length are tested.
bool ParamValidator::ValidateServerToken() {
    DSStr v;
    const bool present = m_cmdLine->GetServerToken(v);
    return Accept(CheckValue(present, v, "ServerTokens", kMaxServerToken, Chars::Any));
}

bool ParamValidator::ValidateHost() {
    DSStr v;
    const bool present = m_cmdLine->GetHost(v);
    return Accept(CheckValue(present, v, "Host", kMaxHost, Chars::Any));
}

// 1 to 32 hex digits of either case; 32 is the length of the hex text of a 16-byte MD5 digest.
// Shorter hex text passes too.
bool ParamValidator::ValidateSrvMd5() {
    DSStr v;
    const bool present = m_cmdLine->GetSrvCertMd5(v);
    return Accept(CheckValue(present, v, "SrvCertMd5", kMaxSrvCertMd5, Chars::HexDigits));
}

bool ParamValidator::ValidateUserAgent() {
    DSStr v;
    const bool present = m_cmdLine->GetUserAgent(v);
    return Accept(CheckValue(present, v, "UserAgent", kMaxUserAgent, Chars::Any));
}

// Letters and hyphens only, up to 10 bytes. For example, "en-US" passes and "en_US" fails at the
// underscore.
bool ParamValidator::ValidateLocale() {
    DSStr v;
    const bool present = m_cmdLine->GetLocale(v);
    return Accept(CheckValue(present, v, "Locale", kMaxLocale, Chars::LettersHyphen));
}

// The whitespace is removed before the test, so padding counts neither toward the 15-byte limit
// nor against the digits-and-dots rule.
bool ParamValidator::ValidateServerVersion() {
    DSStr v;
    const bool present = m_cmdLine->GetServerVer(v);
    v.removeWhite();  // the portal may pad the version; the digits are what count
    return Accept(CheckValue(present, v, "ServerVersion", kMaxServerVersion, Chars::DigitsDot));
}

// Digits only, 1 to 13 bytes, so no sign or decimal point.
bool ParamValidator::ValidateTimeStamp() {
    DSStr v;
    const bool present = m_cmdLine->GetTimeStamp(v);
    return Accept(CheckValue(present, v, "Timestamp", kMaxTimeStamp, Chars::Digits));
}

// The generic test runs first, so a missing or overlong URL fails with that message before any
// page parsing.
bool ParamValidator::ValidateLaunchParamsURL() {
    DSStr url;
    const bool present = m_cmdLine->GetLaunchParamsURL(url);
    if (!Accept(CheckValue(present, url, "LaunchParamsURL", kMaxLaunchParamsURL, Chars::Any))) {
        return false;
    }

    // The page is the name between the last slash and the query (or, without
    // a query, the end of the first ".cgi").
    int q = url.index('?');
    // Without '?', the page ends just past the first ".cgi". For example, "h/w.cgi" gives q = 7,
    // the same end as "h/w.cgi?a".
    if (q < 0) {
        const int cgi = url.find(".cgi");
        if (cgi < 0) {
            Fail("Invalid 'LaunchParamsURL'. NO Qmark and No Cgi in LaunchURL");
            return false;
        }
        q = cgi + 4;
    }
    // The slash is searched for from q backwards, so the page starts after the last slash before
    // its end.
    const int s = url.rindex('/', q);
    if (s < 0) {
        Fail("Invalid 'LaunchParamsURL'. NO slash in LaunchURL");
        return false;
    }
    // The page length is q - s - 1, so this refuses a page of one byte or none. For example,
    // "h/x?" gives s = 1 and q = 3, and 2 <= 2 fails.
    if (q - 1 <= s + 1) {
        Fail("Invalid 'LaunchParamsURL' Invalid start position");
        return false;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Index of ? = %d", q - 1);
    DSLOG(DSLOG_VERBOSE, kModule, "Index of slash = %d", s + 1);
    DSStr page;
    // For "h/w.cgi?a", with s = 1 and q = 7, the page is the 5 bytes from index 2: "w.cgi".
    url.substr(s + 1, q - s - 1, page);
    DSLOG(DSLOG_INFO, kModule, "strCGIFile = %s", page.str());
    for (const char* name : kLaunchPages) {
        // Each allowed name is compared with the page over that name's own length.
        if (page.cmp(name, static_cast<int>(std::strlen(name))) == 0) {
            return true;
        }
    }
    Fail("Invalid 'LaunchParamsURL' present in the input");
    return false;
}

// Start checks all ten parameters, and their order here is the order in which failures are found.
StartParamValidator::StartParamValidator(CmdLine* cmdLine) : ParamValidator(cmdLine) {
    m_checkList = {PARAM_APPID,         PARAM_APPACTION,  PARAM_LAUNCHPARAMSURL, PARAM_SERVERTOKENS,
                   PARAM_HOST,          PARAM_SRVCERTMD5, PARAM_USERAGENT,       PARAM_LOCALE,
                   PARAM_SERVERVERSION, PARAM_TIMESTAMP};
}
bool StartParamValidator::Validate() {
    return ValidateCheckList();
}

// Stop leaves out the URL, the tokens, the user agent and the server version.
StopParamValidator::StopParamValidator(CmdLine* cmdLine) : ParamValidator(cmdLine) {
    m_checkList = {PARAM_APPID,      PARAM_APPACTION, PARAM_HOST,
                   PARAM_SRVCERTMD5, PARAM_LOCALE,    PARAM_TIMESTAMP};
}
bool StopParamValidator::Validate() {
    return ValidateCheckList();
}

// Uninstall checks the same ten ids in the same order as Start.
UnInstallParamValidator::UnInstallParamValidator(CmdLine* cmdLine) : ParamValidator(cmdLine) {
    m_checkList = {PARAM_APPID,         PARAM_APPACTION,  PARAM_LAUNCHPARAMSURL, PARAM_SERVERTOKENS,
                   PARAM_HOST,          PARAM_SRVCERTMD5, PARAM_USERAGENT,       PARAM_LOCALE,
                   PARAM_SERVERVERSION, PARAM_TIMESTAMP};
}
bool UnInstallParamValidator::Validate() {
    return ValidateCheckList();
}

// SetHSCookie checks the six Stop parameters, then ServerTokens last.
SetCookieParamValidator::SetCookieParamValidator(CmdLine* cmdLine) : ParamValidator(cmdLine) {
    m_checkList = {PARAM_APPID,  PARAM_APPACTION, PARAM_HOST,        PARAM_SRVCERTMD5,
                   PARAM_LOCALE, PARAM_TIMESTAMP, PARAM_SERVERTOKENS};
}
bool SetCookieParamValidator::Validate() {
    return ValidateCheckList();
}

ParamValidator* ParamValidatorFactory::GetCmdValidator(const DSStr& action) {
    // Reset so that the message of a null return belongs to this call; a validator return leaves
    // it empty.
    m_failureMessage.reset();
    // Each action name is compared with the text over that name's own length.
    const auto is = [&](const char* name) {
        return action.cmp(name, static_cast<int>(std::strlen(name))) == 0;
    };
    if (is("Start")) {
        return new StartParamValidator(m_cmdLine);
    }
    if (is("Stop")) {
        return new StopParamValidator(m_cmdLine);
    }
    if (is("Uninstall")) {
        return new UnInstallParamValidator(m_cmdLine);
    }
    if (is("SetHSCookie")) {
        return new SetCookieParamValidator(m_cmdLine);
    }
    // The rejected action text goes into the message as it was given.
    m_failureMessage.sprintf("Invalid 'AppAction' present in the input = %s", action.str());
    DSLOG(DSLOG_ERROR, kModule, "%s", m_failureMessage.str());
    return nullptr;
}
