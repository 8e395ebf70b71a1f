// The shell's single point for what the user reads: it picks the user's
// language, loads the program's message catalog once, gives localized texts
// by message id (ResourceIdsKelUI) and shows the standard OK alert.
//
// One instance per process, created on first use from any thread; the
// catalog it loads lives as long as the process. Alerts are shown only on the
// main thread (platform/alerts.h); elsewhere they are logged and not shown.
//
// The shared instance registers itself as the launcher core's alert object
// (launch/messagepresenter.h) when it is created, so the platform launcher's
// alerts are this object's OK alert.
#pragma once

#include <string>

#include "launch/messagepresenter.h"
#include "launch/resourceids.h"

namespace kel::CatalogUtil {
class ResourceCatalog;
}

class OrvelHelper : public MessagePresenter {
  public:
    // The shared instance; the first call creates it and loads the catalog,
    // exactly once even when several threads ask at the same time.
    static OrvelHelper* sharedOrvelHelper();
    // The shared instance as well: a second initialization never loads again.
    static OrvelHelper* init();

    // The localized text of id; "<<ID: UNKNOWN RESOURCE ID>>" for an id
    // without text (and for every id when no catalog could be read).
    std::string getLocStrForResourceId(int id);
    // The text of id with its placeholder {0} replaced by `text` (taken as
    // it stands: a "{0}" inside it is not expanded again).
    std::string getLocStrForResourceId(int id, const std::string& text);

    // The base catalog "ORVELResource_EN.txt" in the program's resource
    // folder; empty when it is not there.
    std::string getResourcefilePath();
    // The language code the catalog was chosen by ("de", "zh-cn", ...).
    std::string getUserLanguage();

    // Shows the warning alert with the program name, the text of id and one
    // OK button; true when the OK button closed it.
    bool DisplayOKAlerttoUserwithMessage(int id) override;
    // Shows nothing; always false.
    bool DisplayContinueCancelAlerttoUserwithMessage(const std::string& message,
                                                     const std::string& informativeText);
    // Always false: the gateway judges the session token.
    bool IsAppLaunchTokenExpired();

    // The program's one catalog, for lookups with typed arguments.
    static kel::CatalogUtil::ResourceCatalog& sharedCatalog();

  private:
    OrvelHelper() = default;
    void load();
};
