// The command model of one launch request.
//
// A launch string names up to eleven parameters (application id, action,
// gateway host, session token...). CmdLine keeps the value of every parameter
// the request named, the table of known application ids with their display
// names, and typed accessors for the validators and the launcher core.
//
// Parameters arrive as key/value pairs through ParseParam: first the key, then
// its value. Key names are matched case-sensitively; an unknown key and the
// value that follows it are dropped together.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/str.h"

enum PARAM_ID : int32_t {
    PARAM_NONE = 0,
    PARAM_APPID = 1,
    PARAM_APPACTION = 2,
    PARAM_LAUNCHPARAMSURL = 3,
    PARAM_SERVERTOKENS = 4,
    PARAM_HOST = 5,
    PARAM_SRVCERTMD5 = 6,
    PARAM_USERAGENT = 7,
    PARAM_LOCALE = 8,
    PARAM_SERVERVERSION = 9,
    PARAM_TIMESTAMP = 10,
    PARAM_ORVELSWITCHTRUE = 11,
};

inline constexpr int kParamCount = 11;

// What the command model writes instead of the session token wherever a
// parameter value is logged or shown: the token grants the user's session.
inline constexpr const char* kMaskedToken = "xxxx";

class CmdLine {
  public:
    CmdLine();
    virtual ~CmdLine();

    // Called in pairs: the key (isKey true), then its value (isKey false).
    virtual void ParseParam(const char* text, bool isKey);

    // Text accessors: on presence copy the value into out and return true;
    // otherwise return false and leave out untouched.
    virtual bool GetAppId(DSStr& out) const;
    virtual bool GetAppAction(DSStr& out) const;
    virtual bool GetLaunchParamsURL(DSStr& out) const;
    virtual bool GetServerToken(DSStr& out) const;
    virtual bool GetHost(DSStr& out) const;
    virtual bool GetSrvCertMd5(DSStr& out) const;
    virtual bool GetUserAgent(DSStr& out) const;
    virtual bool GetServerVer(DSStr& out) const;
    // Numeric form: out is 0 unless "TimeStamp" is present.
    virtual bool GetTimeStamp(unsigned long& out) const;
    // Text form: empties out first.
    virtual bool GetTimeStamp(DSStr& out) const;
    virtual bool GetLocale(DSStr& out) const;
    // Browser family from the user agent: "firefox", "ie" or "chrome".
    virtual bool GetBrowserString(DSStr& out) const;

    virtual bool IsActionStart() const;
    virtual bool IsActionStop() const;
    virtual bool IsActionUnInstall() const;
    virtual bool IsActionSetHSCookie() const;
    virtual bool IsAppIdHS() const;

    // True when the request named "ORVELSwitchTrue", whatever its value.
    // Nothing acts on it yet; it lets the portal mark requests for future
    // behaviour without older launchers rejecting them.
    bool GetSwitchStatus() const;

    // The display name of an application id (looked up in lower case), the id
    // itself when it is not in the table, an empty text for a null/empty id.
    DSStr GetAppIdMappedDetailedString(const char* id) const;

    // Read-only views for diagnostics: every parameter held, in PARAM_ID order,
    // and the launch-string key name of an id (null for an unknown id).
    const std::map<PARAM_ID, DSStr>& Values() const { return values; }
    const char* KeyName(PARAM_ID id) const;

  private:
    bool GetValue(PARAM_ID id, DSStr& out) const;
    bool ActionIs(const char* action) const;

    std::map<PARAM_ID, DSStr> values;
    std::map<PARAM_ID, DSStr> keyNames;
    std::map<std::string, std::string> appTable;
    PARAM_ID currentId = PARAM_NONE;
};
