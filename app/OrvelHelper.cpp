/*
 * Gives the shell its localized texts and its OK alert from one process-wide object. The first
 * call to sharedOrvelHelper builds the object and loads the catalog through load, which takes the
 * path from getResourcefilePath and the language from getUserLanguage. Only then does it register
 * the object as the shared message presenter, so the presenter never shows an alert before its
 * texts are loaded. Every lookup goes to the one catalog from sharedCatalog.
 */
#include "app/OrvelHelper.h"

#include <unistd.h>

#include "app/userLanguage.h"
#include "app/wstring_additions.h"
#include "foundation/ResourceCatalog.h"
#include "platform/alerts.h"
#include "platform/paths.h"

OrvelHelper* OrvelHelper::sharedOrvelHelper() {
    // A function-local static: created once, thread-safely, on first use.
    static OrvelHelper* shared = [] {
        // The object is never deleted, so the returned pointer stays valid for the whole process.
        auto* helper = new OrvelHelper;
        helper->load();
        SetSharedMessagePresenter(helper);
        return helper;
    }();
    return shared;
}

OrvelHelper* OrvelHelper::init() {
    return sharedOrvelHelper();
}

kel::CatalogUtil::ResourceCatalog& OrvelHelper::sharedCatalog() {
    // Never destroyed: another thread may still look a text up while the
    // program exits.
    static auto* catalog = new kel::CatalogUtil::ResourceCatalog;
    return *catalog;
}

void OrvelHelper::load() {
    const std::wstring language = getWstring(getUserLanguage());
    // An empty path, meaning no resource folder or no file there, is still handed to the catalog.
    const std::wstring path = getWstring(getResourcefilePath());
    // A failed load is logged by the catalog; lookups then give the
    // unknown-id text, so alerts still appear.
    sharedCatalog().load(path.c_str(), language.c_str());
}

std::string OrvelHelper::getLocStrForResourceId(int id) {
    return stringWithwstring(sharedCatalog().getString(static_cast<unsigned>(id)));
}

std::string OrvelHelper::getLocStrForResourceId(int id, const std::string& text) {
    kel::CatalogUtil::ResourceStringArguments args;
    args.id = static_cast<unsigned>(id);
    // The text goes in as the only argument and fills the placeholder {0}.
    args.arguments << getWstring(text);
    return stringWithwstring(sharedCatalog().getString(args));
}

std::string OrvelHelper::getResourcefilePath() {
    const std::string dir = tarvo::paths::ResourceDirectory();
    if (dir.empty()) {
        return {};
    }
    const std::string path = dir + "/ORVELResource_EN.txt";
    // Only an existing file is returned, so a missing file gives the same empty path as a missing
    // folder.
    return access(path.c_str(), F_OK) == 0 ? path : std::string();
}

std::string OrvelHelper::getUserLanguage() {
    return tarvo::app::UserCatalogLanguage();
}

bool OrvelHelper::DisplayOKAlerttoUserwithMessage(int id) {
    tarvo::alerts::Alert alert;
    alert.style = tarvo::alerts::Style::Warning;
    alert.title = getLocStrForResourceId(kMsgProgramName);
    alert.text = alert.title;
    alert.informative = getLocStrForResourceId(id);
    alert.buttons = {getLocStrForResourceId(kMsgButtonOK)};
    // Index 0 is the single OK button, so any other result of RunModal gives false.
    return tarvo::alerts::RunModal(alert) == 0;
}

bool OrvelHelper::DisplayContinueCancelAlerttoUserwithMessage(const std::string&,
                                                              const std::string&) {
    return false;
}

bool OrvelHelper::IsAppLaunchTokenExpired() {
    return false;
}
