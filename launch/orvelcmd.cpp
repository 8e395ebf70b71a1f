/*
 * Holds the launch parameters that a key-then-value sequence of ParseParam calls fills in, and
 * answers typed questions about them. The constructor builds two lookup maps from static tables:
 * parameter id to key name, and lower-case application id to display name. Between the key call
 * and the value call, ParseParam keeps the matched key's id in currentId. The getters read the
 * values map, where a key given without a value still counts as present, with empty text.
 */
#include "launch/orvelcmd.h"

#include <cstdlib>
#include <cstring>

#include "foundation/dslog.h"

namespace {

constexpr const char* kModule = "Orvel::CmdParser";

// Key names as a launch string spells them, indexed by PARAM_ID - 1.
constexpr const char* kKeyNames[kParamCount] = {
    "AppId",         "AppAction",  "LaunchParamsURL", "ServerTokens",
    "Host",          "SrvCertMd5", "UserAgent",       "Locale",
    "ServerVersion", "TimeStamp",  "ORVELSwitchTrue",
};

struct AppRow {
    const char* id;
    const char* displayName;
};

// The ids are lower case because GetAppIdMappedDetailedString lowers its input before the lookup.
constexpr AppRow kAppTable[] = {
    {"hs", "Health Scanner"},
    {"epwac", "Wayfarer Access Client"},
    {"epkel", "Tarvo Secure"},
    {"vds", "Tarvo Secure Virtual Desktop Services Client"},
    {"rss", "Tarvo Remote Session Client"},
    {"tarvo", "Tarvo Secure"},
    {"lt", "Link Tunnel"},
    {"atm", "App Tunnel Manager"},
    {"hostvdi", "Hosted Virtual Desktop"},
    {"poolvdi", "Pooled Virtual Desktop"},
    {"logsend", "Log Send"},
    {"jatm", "JATM"},
    {"rdx", "RDX"},
    {"autorss", "Remote Session Services"},
};

// The time stamp is seconds since the epoch; the portal may append
// milliseconds, which the first ten digits leave out.
constexpr int kTimeStampDigits = 10;

}  // namespace

CmdLine::CmdLine() {
    for (int i = 0; i < kParamCount; ++i) {
        // Ids run from 1 upward, so kKeyNames[i] names id i + 1: AppId is 1 and ORVELSwitchTrue is
        // 11.
        keyNames.emplace(static_cast<PARAM_ID>(i + 1), DSStr(kKeyNames[i]));
    }
    for (const AppRow& row : kAppTable) {
        appTable.emplace(row.id, row.displayName);
    }
}

CmdLine::~CmdLine() = default;

void CmdLine::ParseParam(const char* text, bool isKey) {
    if (text == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid parameter");
        return;
    }
    if (isKey) {
        DSLOG(DSLOG_INFO, kModule, "Key = %s", text);
        const size_t len = std::strlen(text);
        for (const auto& [id, name] : keyNames) {
            // Keys must match exactly, case included, unlike the lower-cased launch dictionary.
            if (static_cast<size_t>(name.len()) == len && std::memcmp(name.str(), text, len) == 0) {
                currentId = id;
                // The entry is created empty here, so a key that arrives without a value is still
                // found by GetValue and GetSwitchStatus.
                values[id].reset();
                return;
            }
        }
        // An unknown key leaves currentId unchanged; after any value call it is PARAM_NONE, so the
        // value that follows is ignored.
        return;
    }
    if (currentId == PARAM_NONE) {
        DSLOG(DSLOG_INFO, kModule, "Unknown key. Ignoring");
        return;
    }
    values[currentId].assign(text);
    DSLOG(DSLOG_INFO, kModule, "Key = %s, Value = %s", keyNames[currentId].str(),
          currentId == PARAM_SERVERTOKENS ? kMaskedToken : text);
    // Cleared so that a stray second value cannot overwrite this one.
    currentId = PARAM_NONE;
}

bool CmdLine::GetValue(PARAM_ID id, DSStr& out) const {
    const auto it = values.find(id);
    if (it == values.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool CmdLine::GetAppId(DSStr& out) const {
    return GetValue(PARAM_APPID, out);
}
bool CmdLine::GetAppAction(DSStr& out) const {
    return GetValue(PARAM_APPACTION, out);
}
bool CmdLine::GetLaunchParamsURL(DSStr& out) const {
    return GetValue(PARAM_LAUNCHPARAMSURL, out);
}
bool CmdLine::GetServerToken(DSStr& out) const {
    return GetValue(PARAM_SERVERTOKENS, out);
}
bool CmdLine::GetHost(DSStr& out) const {
    return GetValue(PARAM_HOST, out);
}
bool CmdLine::GetSrvCertMd5(DSStr& out) const {
    return GetValue(PARAM_SRVCERTMD5, out);
}
bool CmdLine::GetUserAgent(DSStr& out) const {
    return GetValue(PARAM_USERAGENT, out);
}
bool CmdLine::GetServerVer(DSStr& out) const {
    return GetValue(PARAM_SERVERVERSION, out);
}
bool CmdLine::GetLocale(DSStr& out) const {
    return GetValue(PARAM_LOCALE, out);
}

bool CmdLine::GetTimeStamp(unsigned long& out) const {
    out = 0;
    DSStr text;
    if (!GetValue(PARAM_TIMESTAMP, text)) {
        return false;
    }
    // For "1700000000123", the first kTimeStampDigits characters give 1700000000.
    text.removeWhite();
    text.truncate(kTimeStampDigits);
    // Ten decimal digits always fit an unsigned long; conversion stops at the
    // first non-digit, and no digits at all give 0.
    unsigned long n = 0;
    // Stops at the first non-digit: "17x" gives 17.
    for (int i = 0; i < text.len() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    out = n;
    return true;
}

bool CmdLine::GetTimeStamp(DSStr& out) const {
    out.reset();
    return GetValue(PARAM_TIMESTAMP, out);
}

bool CmdLine::GetBrowserString(DSStr& out) const {
    DSStr agent;
    if (!GetValue(PARAM_USERAGENT, agent)) {
        return false;
    }
    // Checked in order: Firefox first, then Edge, with chrome for every other agent that is
    // present.
    if (agent.find("Firefox") >= 0) {
        out = "firefox";
    } else if (agent.find("Edge") >= 0) {
        out = "ie";
    } else {
        out = "chrome";
    }
    return true;
}

bool CmdLine::ActionIs(const char* action) const {
    DSStr current;  // an absent action compares as the empty text
    GetValue(PARAM_APPACTION, current);
    // No action name matches the empty text, so every IsAction check is false when AppAction was
    // never given.
    return current.caseeq(action);
}

bool CmdLine::IsActionStart() const {
    return ActionIs("Start");
}
bool CmdLine::IsActionStop() const {
    return ActionIs("Stop");
}
bool CmdLine::IsActionUnInstall() const {
    return ActionIs("Uninstall");
}
bool CmdLine::IsActionSetHSCookie() const {
    return ActionIs("SetHSCookie");
}

bool CmdLine::IsAppIdHS() const {
    DSStr id;
    GetValue(PARAM_APPID, id);
    return id.caseeq("hs");
}

bool CmdLine::GetSwitchStatus() const {
    // Presence alone decides; the value is never read.
    return values.count(PARAM_ORVELSWITCHTRUE) != 0;
}

DSStr CmdLine::GetAppIdMappedDetailedString(const char* id) const {
    DSStr result;
    if (id == nullptr || *id == '\0') {
        return result;
    }
    DSStr lower(id);
    lower.toLower();
    // "HS" maps to Health Scanner; an id not in the table comes back as given, with its case kept.
    const auto it = appTable.find(std::string(lower.str(), static_cast<size_t>(lower.len())));
    result = it != appTable.end() ? it->second.c_str() : id;
    return result;
}

const char* CmdLine::KeyName(PARAM_ID id) const {
    const auto it = keyNames.find(id);
    // Null for an id that has no key name.
    return it == keyNames.end() ? nullptr : it->second.str();
}
