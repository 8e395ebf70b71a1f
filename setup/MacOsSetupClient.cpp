/*
 * Reads version data for the setup client: a directory bundle's CFBundleVersion through the bundle
 * helper, and the property list embedded in a Mach-O file's "__TEXT,__info_plist" section.
 * MPExtractPlist calls MPMachOSection, which maps the file read-only through MappedFile, chooses
 * between a 32-bit universal header and a single image, and hands each image to
 * MPMachOSectionFromMachOHeader. The section bytes are copied out before the mapping is released.
 * Errors travel through an optional MPError that is cleared on entry, filled by SetError, and
 * cleared again when a later universal slice succeeds, so its code stays kMPErrorNone when the
 * section is merely absent.
 */
#include "setup/MacOsSetupClient.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/dslog.h"
#include "platform/bundle.h"
#include "platform/macho.h"

const char* const kMPErrorDomain = "tarvo.setup.MachOPlist";

// Deleter of MPPlist: the unique_ptr holds the node as void*, so it is cast back to plist_t for
// the library's free call.
void MPPlistFree::operator()(void* node) const {
    plist_free(static_cast<plist_t>(node));
}

namespace {

constexpr const char* kBundleModule = "getBundleVersion";

// The conversion buffer a non-ASCII version text has to fit in.
constexpr size_t kVersionBufferSize = 256;

// Fills every field of error from code. The description depends on code, and only
// kMPErrorCannotOpen uses posixError, through strerror. A null error makes reporting optional for
// every caller.
void SetError(MPError* error, int code, const std::string& path, int posixError = 0) {
    if (error == nullptr) {
        return;
    }
    error->domain = kMPErrorDomain;
    error->code = code;
    error->filePath = path;
    error->posixError = posixError;
    switch (code) {
        case kMPErrorCannotOpen:
            error->description =
                "File " + path + " could not be opened. " + std::strerror(posixError) + ".";
            break;
        case kMPErrorEmpty:
            error->description = "File " + path + " is empty.";
            break;
        default:
            error->description = "File " + path + " is corrupt.";
            break;
    }
}

// Resets error to a default MPError, so code becomes kMPErrorNone and every string is empty. An
// error from an earlier call on the same object therefore never outlives a later result.
void ClearError(MPError* error) {
    if (error != nullptr) {
        *error = MPError{};
    }
}

// Read-only private mapping of a whole file, undone on every path out.
class MappedFile {
  public:
    // Unmaps before closing, and does each step only when Open got that far, so a failed or
    // partial Open leaves nothing open or mapped behind.
    ~MappedFile() {
        if (m_data != nullptr) {
            munmap(m_data, m_size);
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    // 0 on success, else the errno of the step that failed. An empty file is
    // opened but not mapped (a zero-length mapping is not allowed).
    int Open(const std::string& path) {
        // Non-blocking so that a FIFO in the way cannot hang the caller; it
        // then fails at the mapping step like any other non-regular file.
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) {
            return errno;
        }
        struct stat st {};
        if (fstat(m_fd, &st) != 0) {
            return errno;
        }
        // A zero or negative size leaves m_data null and returns success; MPMachOSection then
        // reads size 0 as an empty file.
        if (st.st_size <= 0) {
            m_size = 0;
            return 0;
        }
        m_size = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (p == MAP_FAILED) {
            return errno;
        }
        m_data = p;
        return 0;
    }

    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }
    uint64_t size() const { return m_size; }

  private:
    int m_fd = -1;
    void* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace

// Only an existing directory is read. An empty path, a missing path, a plain file or an empty
// CFBundleVersion each log one error and return false. version is assigned only on success.
bool getBundleVersion(const std::string& bundlePath, std::string& version) {
    if (bundlePath.empty()) {
        DSLOG(DSLOG_ERROR, kBundleModule, "Failure to create URL from %s", bundlePath.c_str());
        return false;
    }
    struct stat st {};
    if (stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DSLOG(DSLOG_ERROR, kBundleModule, "Failure to create bundle");
        return false;
    }
    const std::string value = tarvo::bundle::InfoString(bundlePath, "CFBundleVersion");
    if (value.empty()) {
        DSLOG(DSLOG_ERROR, kBundleModule, "Failure getting version info");
        return false;
    }
    // Plain ASCII is taken as it stands; other text goes through a fixed
    // 256-byte conversion buffer, so a longer one does not convert.
    bool ascii = true;
    for (unsigned char c : value) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Example: a 300-byte value with one non-ASCII byte fails here without a log line, while a
    // 300-byte ASCII value passes unchanged.
    if (!ascii && value.size() >= kVersionBufferSize) {
        return false;
    }
    version = value;
    return true;
}

// Leaves the parsing to the Mach-O helper over a bounded byte view. A found section is copied into
// a vector, so the result outlives the caller's buffer or mapping. A corrupt image sets
// kMPErrorCorrupt; an absent section returns nullopt and leaves error untouched.
std::optional<std::vector<uint8_t>> MPMachOSectionFromMachOHeader(
    const uint8_t* image, uint64_t imageSize, const char* segmentName, const char* sectionName,
    const std::string& path, MPError* error) {
    if (image == nullptr) {
        SetError(error, kMPErrorCorrupt, path);
        return std::nullopt;
    }
    tarvo::macho::Bytes section;
    switch (tarvo::macho::FindSection(tarvo::macho::Bytes(image, imageSize), segmentName,
                                      sectionName, &section)) {
        case tarvo::macho::SectionLookup::kFound:
            return std::vector<uint8_t>(section.begin(), section.end());
        case tarvo::macho::SectionLookup::kCorrupt:
            SetError(error, kMPErrorCorrupt, path);
            return std::nullopt;
        case tarvo::macho::SectionLookup::kAbsent:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> MPMachOSection(const std::string& fileURL,
                                                   const char* segmentName, const char* sectionName,
                                                   MPError* error) {
    // Cleared first, so a caller that reuses one MPError sees only this call's outcome.
    ClearError(error);
    MappedFile file;
    if (const int err = file.Open(fileURL); err != 0) {
        SetError(error, kMPErrorCannotOpen, fileURL, err);
        return std::nullopt;
    }
    const uint64_t size = file.size();
    if (size == 0) {
        SetError(error, kMPErrorEmpty, fileURL);
        return std::nullopt;
    }
    // A non-empty file shorter than 8 bytes counts as having no section, and no error is set.
    if (size < 8) {
        return std::nullopt;
    }
    const uint8_t* data = file.data();
    const tarvo::macho::Bytes bytes(data, size);
    // Only the 32-bit universal form is searched; anything else is taken as
    // one image.
    const auto universal = tarvo::macho::ReadUniversalHeader(bytes);
    if (!universal || universal->wide) {
        return MPMachOSectionFromMachOHeader(data, size, segmentName, sectionName, fileURL, error);
    }
    // The whole slice table must lie inside the file before any entry is read.
    if (!tarvo::macho::TableFits(bytes, *universal)) {
        SetError(error, kMPErrorCorrupt, fileURL);
        return std::nullopt;
    }
    for (uint32_t i = 0; i < universal->count; ++i) {
        const uint64_t offset = tarvo::macho::ReadSlice(bytes, *universal, i)->offset;
        // size is at least 8 here, so size - 8 cannot wrap. Example: in a 4096-byte file an offset
        // of 4089 is refused, while 4088 is passed on with 8 bytes to read.
        if (offset > size - 8) {
            SetError(error, kMPErrorCorrupt, fileURL);
            return std::nullopt;
        }
        // Each slice is searched from its offset to the end of the file, not only over its stated
        // size.
        auto section = MPMachOSectionFromMachOHeader(data + offset, size - offset, segmentName,
                                                     sectionName, fileURL, error);
        if (section) {
            // A broken earlier architecture does not spoil a good later one.
            ClearError(error);
            return section;
        }
    }
    // No slice had the section. error keeps the corruption reported by the latest slice that
    // reported one, if any, and otherwise stays cleared.
    return std::nullopt;
}

// A missing or empty section gives a null MPPlist. Otherwise the bytes go to the plist library,
// and whatever root it produces, null when nothing parses, becomes owned by the returned pointer.
MPPlist MPExtractPlist(const std::string& fileURL, MPError* error) {
    auto section = MPMachOSection(fileURL, "__TEXT", "__info_plist", error);
    if (!section || section->empty()) {
        return MPPlist();
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(section->data()),
                      static_cast<uint32_t>(section->size()), &root);
    return MPPlist(root);
}
