// Placeholder until the VM side lands on this branch (replaced whole).
#include "launch/jniclient.h"

#include "launch/applauncher.h"
#include "launch/applethost.h"

JNIClient::~JNIClient() = default;
bool JNIClient::InitializeAppletPaths(int) { return false; }
bool JNIClient::AddDownloadedAppletPath(const DSStr&) { return false; }
bool AppLauncher::ConstructAppletSignatureVerificationList() { return false; }
bool IsAppletHosted() { return false; }
