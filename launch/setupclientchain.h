// Installing the setup client from the gateway: a chain of installer names,
// tried in turn until one downloads, verifies and installs.
//
// Newer gateways serve an installer signed for the platform's own code
// signing, and per-architecture builds of it; older ones serve only the
// product's earlier installer or the legacy one. Each name is one call of the
// installer pipeline (setup/installerDownload.h); the first that succeeds
// ends the chain. An ARM machine only takes the platform-signed installer.
// Every download of the chain is shown on the progress display.
#pragma once

// Which chain of names a machine takes.
enum class InstallerMachine {
    ArmMachine,  // the platform-signed installer only (with, then without, the architecture)
    Other,       // then the earlier installer (likewise), then the legacy one
};

// The kind of this machine (setup/dsPlatformUtils.h: isRunningOnSilicon).
InstallerMachine CurrentInstallerMachine();

// Runs the chain for this machine. host is the gateway; serverTokens, browser
// and serverVersion are handed to the pipeline, which only logs them (the
// tokens masked). True when one installer ran successfully.
bool installSetupClient(const char* host, const char* serverTokens, const char* browser,
                        const char* serverVersion);

// The same for the given kind of machine.
bool installSetupClient(const char* host, const char* serverTokens, const char* browser,
                        const char* serverVersion, InstallerMachine machine);
