// Deployment settings: the values this system leaves to whoever installs it
// (accepted code-signing certificates and their anchors, the bundle identifiers
// of the companion clients and where the posture client is installed, the
// package installer program), kept in one INI
// file at a fixed system path. Nothing security-relevant has a compiled-in
// default: without signer names or anchors every signature check fails closed.
//
// resources/deployment.ini.example documents every key.
#pragma once

#include <string>

namespace tarvo::deployment {

// Sections and keys.
inline constexpr const char kSetupClientSection[] = "SetupClient";
inline constexpr const char kPostureClientSection[] = "PostureClient";
inline constexpr const char kBundleIdentifierKey[] = "BundleIdentifier";
inline constexpr const char kLocationKey[] = "Location";
inline constexpr const char kInstallerSection[] = "Installer";
inline constexpr const char kPackageInstallerKey[] = "PackageInstaller";
inline constexpr const char kCodeSigningSection[] = "CodeSigning";
inline constexpr const char kDeveloperIDSigner1Key[] = "DeveloperIDSigner1";
inline constexpr const char kDeveloperIDSigner2Key[] = "DeveloperIDSigner2";
inline constexpr const char kLegacySigner1Key[] = "LegacySigner1";
inline constexpr const char kLegacySigner2Key[] = "LegacySigner2";
inline constexpr const char kAnchorsKey[] = "Anchors";

// The one built-in default.
inline constexpr const char kDefaultPackageInstaller[] = "/usr/sbin/installer";

// Where the settings live: /etc/tarvo/deployment.ini (under the test root in
// builds with test hooks).
std::string SettingsPath();

// The value, or `fallback` when the file, the section or the key is missing.
// Sections and keys are matched without regard to case. With an empty fallback
// a key that has a built-in default ([Installer] PackageInstaller) gives that
// default.
std::string Get(const char* section, const char* key, const char* fallback = "");

}  // namespace tarvo::deployment
