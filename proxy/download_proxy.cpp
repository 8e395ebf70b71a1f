/*
 * Routes every download through the proxy manager: each download's URL is resolved with
 * getHttpsProxySettings, and an empty proxy answer makes that download go direct.
 */
#include "proxy/download_proxy.h"

#include <string>

#include "platform/url_download.h"
#include "proxy/dsProxyManager.h"

void DSUseSystemProxyForDownloads() {
    // Created here, on the installing thread, before any download may ask.
    DSProxyManager* manager = DSProxyManager::GetProxyManager();
    tarvo::urldownload::SetProxyResolver([manager](const std::string& url) {
        tarvo::urldownload::ProxyRoute route;
        std::string proxy, user, password;
        manager->getHttpsProxySettings(url, proxy, user, password);
        route.direct = proxy.empty();
        route.proxy = proxy;
        route.user = user;
        route.password = password;
        return route;
    });
}
