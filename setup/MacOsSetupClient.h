// Version information of the setup client and of downloaded programs.
//
// getBundleVersion reads the version of a directory bundle from its Info.plist.
// MPExtractPlist reads the property list that a single executable carries in
// its "__TEXT,__info_plist" section (thin or universal images, 32 or 64-bit),
// so that a program without a bundle around it can still state its version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Error domain of the embedded-property-list reader.
extern const char* const kMPErrorDomain;

enum MPErrorCode {
    kMPErrorNone = 0,
    kMPErrorCannotOpen = 1,  // open, size or map failed
    kMPErrorEmpty = 2,       // the file has no bytes
    kMPErrorCorrupt = 3,     // a header, a command or a section points outside the file
};

// What went wrong when the reader returns nothing. `code` stays kMPErrorNone
// when the file simply has no such section.
struct MPError {
    std::string domain;
    int code = kMPErrorNone;
    std::string description;
    std::string filePath;
    int posixError = 0;  // the system error behind kMPErrorCannotOpen
};

// A parsed property list (a node of the plist library; plist_t is void*).
struct MPPlistFree {
    void operator()(void* node) const;
};
using MPPlist = std::unique_ptr<void, MPPlistFree>;

// The CFBundleVersion of the directory bundle at bundlePath ("X.app"), XML or
// binary Info.plist. False, after one log line, when it cannot be read.
bool getBundleVersion(const std::string& bundlePath, std::string& version);

// The property list embedded in the "__TEXT,__info_plist" section of the file,
// or null when the section is missing or does not parse. `error` (optional)
// tells an unreadable, empty or corrupt file apart from a missing section.
MPPlist MPExtractPlist(const std::string& fileURL, MPError* error);

// A copy of the bytes of section `sectionName` in segment `segmentName` of the
// Mach-O file (universal files: the first architecture that has it), or
// nullopt. Sets `error` (optional) as described for MPExtractPlist.
std::optional<std::vector<uint8_t>> MPMachOSection(const std::string& fileURL,
                                                   const char* segmentName, const char* sectionName,
                                                   MPError* error);

// The same search over one image held in memory; `path` only names the file
// in error descriptions.
std::optional<std::vector<uint8_t>> MPMachOSectionFromMachOHeader(
    const uint8_t* image, uint64_t imageSize, const char* segmentName, const char* sectionName,
    const std::string& path, MPError* error);
