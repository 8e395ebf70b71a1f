// The message ids of the texts the launcher shows: one per entry of the
// localized message catalogs ("ORVELResource_*.txt"), shared by the shell and
// the launcher core so that both name a text the same way.
#pragma once

enum ResourceIdsKelUI : int {
    kMsgProgramName = 1,  // title of every alert and prompt
    kMsgProductName = 3,
    kMsgHostWarning = 501,       // host prompt: the warning text
    kMsgHostProductLabel = 502,  // host prompt: label before the product name
    kMsgHostHostLabel = 503,     // host prompt: label before the host name
    kMsgHostProgramLabel = 504,  // host prompt: label before the program name
    kMsgButtonAlways = 505,
    kMsgButtonYes = 506,
    kMsgButtonNo = 507,
    kMsgRefusedByPolicy = 508,    // lock-down, or an untrusted certificate that may not be accepted
    kMsgButtonOK = 509,           // the button of the OK alert
    kMsgTrustRefuseButton = 510,  // certificate trust panel: the refusing button
    kMsgHostAppWarning = 511,     // host prompt naming the application: the warning text
    kMsgHostAppDetailsLabel = 512,  // that prompt: label before the application details
    kMsgHostAppHostLabel = 513,     // that prompt: label before the host name
    kMsgNoLaunchParams = 703,       // parameters for the setup client or applet missing
    kMsgSetupClientFailed = 704,    // the setup client or the gateway could not be reached
    kMsgUnexpectedAction = 706,     // none of the four known actions
    kMsgSetupClientRefused = 707,  // the user refused the certificate or the setup client's request
    kMsgTrustInformative = 708,    // certificate trust panel: explanation, "{0}" is the host
    kMsgTrustMessage = 709,        // certificate trust panel: the message
    kMsgAppletParamsFailed = 710,  // applet parameters or Java launcher jar missing
    kMsgNoJavaRuntime = 711,       // no suitable Java runtime
    kMsgNoJavaForArchitecture = 713  // no Java runtime for this machine's architecture
};
