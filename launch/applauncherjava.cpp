// Placeholder until the main-thread applet steps land on this branch
// (replaced whole).
#include "launch/applauncher.h"

int AppLauncher::GetJavaAppLaunchParams(DSHash**) { return 1; }
bool AppLauncher::DownloadTarvoJavaLauncher() { return false; }
bool AppLauncher::ConstructAppletsPaths(const DSStr&) { return true; }
void AppLauncher::AddAppletsPath(const DSStr&, const DSStr&) {}
bool AppLauncher::DownloadApplets() { return false; }
const char* AppLauncher::GetCaseHashMapValue(DSHash*, DSStr) { return nullptr; }
bool AppLauncher::AddAdditionalMeridynAppletParams(DSHash*) { return true; }
