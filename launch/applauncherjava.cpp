// The main-thread steps of a Java applet's Start: the applet page's
// parameters, the Java launcher jar, the applet jars and the class path the
// VM is created with. The start-up thread takes over from LaunchTarvoApplet.
#include <cctype>
#include <cstring>
#include <string>

#include "foundation/dslog.h"
#include "launch/applauncher.h"
#include "launch/appletpaths.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

constexpr const char* kJavaLauncherUrl = "/fera-cached/orvel/TarvoSecureJavaLauncher.jar";
constexpr const char* kJavaLauncherJar = "TarvoSecureJavaLauncher.jar";
constexpr const char* kJavaLauncherChecksumParam = "TarvoJavaLauncher";
constexpr const char* kAppletsFolder = "applets";
// Fetched with the others but never handed to the Java launcher to verify.
constexpr const char* kUnverifiedJar = "dummyDMZ.jar";

}  // namespace

int AppLauncher::GetJavaAppLaunchParams(DSHash** out) {
    if (out == nullptr || m_cmdInfo == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "GetJavaAppLaunchParams failed because of invalid inputs");
        return DSCLIENT_E_PARAMETER;
    }
    *out = nullptr;
    DSStr host, launchParamsUrl, appId;
    m_cmdInfo->GetHost(host);
    m_cmdInfo->GetLaunchParamsURL(launchParamsUrl);
    m_cmdInfo->GetAppId(appId);
    // The applet page and every jar come from this gateway alone: its
    // certificate is recorded for the host before the first connection.
    ConfigureGatewayClient(false);

    int result = queryJavaAppLaunchParams(appId, launchParamsUrl, host, out);
    if (result == DSCLIENT_E_SUCCESS && *out == nullptr) {
        result = DSCLIENT_E_UNEXPECTED;
    }
    if (result != DSCLIENT_E_SUCCESS) {
        DSLOG(DSLOG_ERROR, kModule,
              "queryJavaAppLaunchParams failed to parse redirected server applet page "
              "parameters.");
        *out = nullptr;
        return result;
    }
    DSLOG(DSLOG_INFO, kModule,
          "queryJavaAppLaunchParams parsed redirected server applet page parameters.");
    AddAdditionalMeridynAppletParams(*out);

    const char* checksum = GetCaseHashMapValue(*out, kJavaLauncherChecksumParam);
    if (checksum == nullptr) {
        DSLOG(DSLOG_ERROR, kModule,
              "queryJavaAppLaunchParams failed to get Java Launcher SHA 256 param %s.",
              kJavaLauncherChecksumParam);
        return DSCLIENT_E_APPLET_PARSE;
    }
    m_javaLauncherChecksum = checksum;
    return DSCLIENT_E_SUCCESS;
}

const char* AppLauncher::GetCaseHashMapValue(DSHash* table, DSStr key) {
    if (table == nullptr) {
        return nullptr;
    }
    if (const void* value = table->get(key.c_str())) {
        return static_cast<const char*>(value);
    }
    std::string upper = key.c_str();
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return static_cast<const char*>(table->get(upper.c_str()));
}

bool AppLauncher::AddAdditionalMeridynAppletParams(DSHash* table) {
    if (table == nullptr || m_cmdInfo == nullptr) {
        DSLOG(DSLOG_ERROR, kModule,
              "AddAdditionalMeridynAppletParams failed because of invalid inputs");
        return true;
    }
    DSStr srvCertMd5, userAgent, browser, host;
    m_cmdInfo->GetSrvCertMd5(srvCertMd5);
    m_cmdInfo->GetUserAgent(userAgent);
    m_cmdInfo->GetBrowserString(browser);
    m_cmdInfo->GetHost(host);

    PutParam(table, "meridyn-useragent", userAgent.c_str());
    PutParam(table, "BrowserType", browser.c_str());
    // The page's own values win over these.
    if (GetCaseHashMapValue(table, "meridyn-archive") == nullptr) {
        PutParam(table, "meridyn-archive", archive().c_str());
    }
    if (GetCaseHashMapValue(table, "meridyn-voskhost") == nullptr) {
        PutParam(table, "meridyn-voskhost", host.c_str());
    }
    // The session is always this launch's.
    RemoveParam(table, "meridyn-dsid");
    DSStr dsidParam("DSID=");
    dsidParam += dsid();
    PutParam(table, "meridyn-dsid", dsidParam.c_str());
    if (GetCaseHashMapValue(table, "meridyn-cert-md5") == nullptr) {
        PutParam(table, "meridyn-cert-md5", srvCertMd5.c_str());
    }
    if (GetCaseHashMapValue(table, "meridyn-orvel-cookie") == nullptr) {
        PutParam(table, "meridyn-orvel-cookie", appletCookies().c_str());
    }

    const char* found = static_cast<const char*>(table->get("codebase"));
    if (found == nullptr) {
        DSLOG(DSLOG_ERROR, kModule,
              "AddAdditionalMeridynAppletParams failed to find codebase in parameters.");
        return true;
    }
    std::string codebase = found;
    if (codebase.find(",DSID=") == std::string::npos) {
        // The session goes after the comma of the first ",+"; without one
        // the code base is the session alone (its path is not kept).
        const size_t plus = codebase.find(",+");
        std::string refilled = plus == std::string::npos ? "" : codebase.substr(0, plus + 1);
        refilled += "DSID=";
        refilled += dsid().c_str();
        refilled += "+/";
        PutParam(table, "CODEBASE", refilled.c_str());
        RemoveParam(table, "codebase");
        PutParam(table, "codebase", refilled.c_str());
        const char* reread = static_cast<const char*>(table->get("codebase"));
        codebase = reread != nullptr ? reread : "";
        DSLOG(DSLOG_INFO, kModule, "Codebase parameter re-filled");
    }
    if (GetCaseHashMapValue(table, "meridyn-code-base") == nullptr) {
        std::string full = "https://";
        full += host.c_str();
        if (codebase.empty() || codebase.front() != '/') {
            full += "/";
        }
        full += codebase;
        PutParam(table, "meridyn-code-base", full.c_str());
    }
    return true;
}

bool AppLauncher::DownloadTarvoJavaLauncher() {
    DSStr installPath;
    GetInstallationPath(installPath);
    DSStr jarPath = installPath;
    jarPath += kJavaLauncherJar;
    // A copy on disk with the expected digest is kept without a download.
    bool verify = true;
    const bool downloaded =
        DownloadFile(kJavaLauncherUrl, jarPath, verify, &m_javaLauncherChecksum);
    if (!verify) {
        DSLOG(DSLOG_ERROR, kModule,
              "DownloadTarvoJavaLauncher() failed to verify  SHA-256 checksum.");
    } else if (!downloaded) {
        DSLOG(DSLOG_ERROR, kModule,
              "DownloadTarvoJavaLauncher() failed to download java launcher.");
    }
    return downloaded;
}

bool AppLauncher::ConstructAppletsPaths(const DSStr& installPath) {
    m_appletClassPath = "-Djava.class.path=";
    m_appletClassPath += installPath;
    m_appletClassPath += kJavaLauncherJar;
    m_appletClassPath += ":";

    DSStr directory = installPath;
    directory += kAppletsFolder;
    directory += codebasePath();
    // Empty pieces ("a.jar,,b.jar", an empty attribute) are left out: as a
    // file name they would stand for the applet folder itself.
    for (const std::string& piece : tarvo::applet::ArchivePieces(archive().c_str())) {
        AddAppletsPath(directory, piece.c_str());
    }
    DSLOG(DSLOG_INFO, kModule, "ConstructAppletsPaths constructed path  %s",
          tarvo::applet::MaskSessionIds(m_appletClassPath.c_str()).c_str());
    return true;
}

void AppLauncher::AddAppletsPath(const DSStr& dir, const DSStr& jar) {
    m_appletClassPath += dir;
    m_appletClassPath += jar[0] == '/' ? jar.c_str() + 1 : jar.c_str();
    m_appletClassPath += ":";
}

bool AppLauncher::DownloadApplets() {
    DSLOG(DSLOG_TRACE, kModule, "Downloading applets  %s", "DownloadApplets");
    m_appletDownloadList.reset();
    DSStr installPath;
    GetInstallationPath(installPath);

    bool all = true;
    // The same pieces as the class path: an empty one is neither fetched nor
    // listed.
    for (const std::string& piece : tarvo::applet::ArchivePieces(archive().c_str())) {
        DSStr destination = installPath;
        destination += kAppletsFolder;
        destination += codebasePath();
        destination += piece.c_str();
        DSStr source = codebaseWithSession();
        source += piece.c_str();
        // The source carries the session's DSID and DSDID.
        const std::string logged = tarvo::applet::MaskSessionIds(source.c_str());

        bool verify = false;
        if (DownloadFile(source, destination, verify, nullptr)) {
            DSLOG(DSLOG_INFO, kModule, "DownloadApplets()  downloaded file %s", logged.c_str());
        } else {
            DSLOG(DSLOG_ERROR, kModule, "DownloadApplets()  failed to download file %s",
                  logged.c_str());
            all = false;
        }
        // Listed whether or not it arrived: the Java launcher judges a
        // missing jar when it verifies the list.
        if (piece != kUnverifiedJar) {
            m_appletDownloadList.insertTail(new DSStr(destination));
        }
    }
    return all;
}
