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

const char* const kMPErrorDomain = "tarvo.setup.MachOPlist";

void MPPlistFree::operator()(void* node) const {
    plist_free(static_cast<plist_t>(node));
}

namespace {

constexpr const char* kBundleModule = "getBundleVersion";

// The conversion buffer a non-ASCII version text has to fit in.
constexpr size_t kVersionBufferSize = 256;

constexpr uint32_t kFatMagic = 0xCAFEBABEu;
constexpr uint32_t kMachMagic32 = 0xFEEDFACEu;
constexpr uint32_t kMachMagic64 = 0xFEEDFACFu;
constexpr uint32_t kSegmentCommand32 = 0x1;
constexpr uint32_t kSegmentCommand64 = 0x19;
constexpr uint64_t kHeaderSize32 = 28;
constexpr uint64_t kHeaderSize64 = 32;
constexpr uint64_t kSegmentHeader32 = 56;
constexpr uint64_t kSegmentHeader64 = 72;
constexpr uint64_t kSectionRecord32 = 68;
constexpr uint64_t kSectionRecord64 = 80;
constexpr uint64_t kFatHeaderSize = 8;
constexpr uint64_t kFatRecordSize = 20;
constexpr size_t kNameField = 16;

// A section is copied whole into memory. Embedded property lists are a few
// kilobytes; anything near this size is a crafted file, not a program.
constexpr uint64_t kMaxSectionBytes = 64u << 20;

uint32_t ReadBig32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Images are read in this processor's byte order, which is little-endian on
// every machine the setup client ships for; a byte-swapped image simply does
// not carry a recognised magic number.
uint32_t ReadLittle32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t ReadLittle64(const uint8_t* p) {
    return uint64_t{ReadLittle32(p)} | (uint64_t{ReadLittle32(p + 4)} << 32);
}

// strncmp over a fixed 16-character field that need not be NUL-terminated.
bool FixedNameEquals(const uint8_t* field, const char* wanted) {
    for (size_t i = 0; i < kNameField; ++i) {
        const char c = static_cast<char>(field[i]);
        if (c != wanted[i]) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
    return true;
}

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

void ClearError(MPError* error) {
    if (error != nullptr) {
        *error = MPError{};
    }
}

// Read-only private mapping of a whole file, undone on every path out.
class MappedFile {
  public:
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
    if (!ascii && value.size() >= kVersionBufferSize) {
        return false;
    }
    version = value;
    return true;
}

std::optional<std::vector<uint8_t>> MPMachOSectionFromMachOHeader(
    const uint8_t* image, uint64_t imageSize, const char* segmentName, const char* sectionName,
    const std::string& path, MPError* error) {
    if (image == nullptr || imageSize < kHeaderSize32) {
        SetError(error, kMPErrorCorrupt, path);
        return std::nullopt;
    }
    const uint32_t magic = ReadLittle32(image);
    bool is64 = false;
    if (magic == kMachMagic64) {
        is64 = true;
        if (imageSize < kHeaderSize64) {
            SetError(error, kMPErrorCorrupt, path);
            return std::nullopt;
        }
    } else if (magic != kMachMagic32) {
        return std::nullopt;
    }

    const uint64_t headerSize = is64 ? kHeaderSize64 : kHeaderSize32;
    const uint32_t segmentCommand = is64 ? kSegmentCommand64 : kSegmentCommand32;
    const uint64_t segmentHeader = is64 ? kSegmentHeader64 : kSegmentHeader32;
    const uint64_t sectionRecord = is64 ? kSectionRecord64 : kSectionRecord32;
    const uint32_t commandCount = ReadLittle32(image + 16);

    // Bytes of the image not yet accounted for. Section records are charged
    // to it a second time on top of their segment command's size, which makes
    // the count only more cautious.
    int64_t bytesLeft = static_cast<int64_t>(imageSize - headerSize);
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        if (at > imageSize || imageSize - at < 8) {
            SetError(error, kMPErrorCorrupt, path);
            return std::nullopt;
        }
        const uint8_t* command = image + at;
        const uint32_t type = ReadLittle32(command);
        const uint32_t size = ReadLittle32(command + 4);
        bytesLeft -= size;
        if (bytesLeft < 0) {
            SetError(error, kMPErrorCorrupt, path);
            return std::nullopt;
        }
        if (type == segmentCommand) {
            // A segment command too short to hold its own header, at the end
            // of the image, would have us read past the end.
            if (imageSize - at < segmentHeader) {
                SetError(error, kMPErrorCorrupt, path);
                return std::nullopt;
            }
            const uint32_t sectionCount = ReadLittle32(command + (is64 ? 64 : 48));
            if (FixedNameEquals(command + 8, segmentName) && sectionCount > 0) {
                uint64_t recordAt = at + segmentHeader;
                for (uint32_t s = 0; s < sectionCount; ++s) {
                    bytesLeft -= static_cast<int64_t>(sectionRecord);
                    if (bytesLeft < 0 || recordAt > imageSize ||
                        imageSize - recordAt < sectionRecord) {
                        return std::nullopt;
                    }
                    const uint8_t* record = image + recordAt;
                    if (FixedNameEquals(record, sectionName)) {
                        const uint64_t sectionSize =
                            is64 ? ReadLittle64(record + 40) : ReadLittle32(record + 36);
                        const uint64_t offset = ReadLittle32(record + (is64 ? 48 : 40));
                        if (offset > imageSize || sectionSize > imageSize - offset ||
                            sectionSize > kMaxSectionBytes) {
                            SetError(error, kMPErrorCorrupt, path);
                            return std::nullopt;
                        }
                        return std::vector<uint8_t>(image + offset, image + offset + sectionSize);
                    }
                    recordAt += sectionRecord;
                }
            }
        }
        if (size == 0) {
            // The walk would stand on this same command for every remaining
            // count and can no longer find anything new.
            return std::nullopt;
        }
        at += size;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> MPMachOSection(const std::string& fileURL,
                                                   const char* segmentName, const char* sectionName,
                                                   MPError* error) {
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
    if (size < 8) {
        return std::nullopt;
    }
    const uint8_t* data = file.data();
    if (ReadBig32(data) != kFatMagic) {
        return MPMachOSectionFromMachOHeader(data, size, segmentName, sectionName, fileURL, error);
    }

    const uint64_t archCount = ReadBig32(data + 4);
    if ((size - kFatHeaderSize) / kFatRecordSize < archCount) {
        SetError(error, kMPErrorCorrupt, fileURL);
        return std::nullopt;
    }
    for (uint64_t i = 0; i < archCount; ++i) {
        const uint8_t* record = data + kFatHeaderSize + i * kFatRecordSize;
        const uint64_t offset = ReadBig32(record + 8);
        if (offset > size - 8) {
            SetError(error, kMPErrorCorrupt, fileURL);
            return std::nullopt;
        }
        auto section = MPMachOSectionFromMachOHeader(data + offset, size - offset, segmentName,
                                                     sectionName, fileURL, error);
        if (section) {
            // A broken earlier architecture does not spoil a good later one.
            ClearError(error);
            return section;
        }
    }
    return std::nullopt;
}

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
