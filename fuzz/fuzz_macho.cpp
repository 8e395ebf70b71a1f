// Fuzzer for the embedded-property-list reader.
//
// Each input becomes a file (an in-memory file opened by path) that
// MPExtractPlist and MPMachOSection read; the same bytes are also searched as
// one image held in an exact-size heap block, so AddressSanitizer sees any read
// past the end. Properties checked: a returned section is a run of the input's
// own bytes, the error codes match the file (never "cannot open", "empty" only
// for no bytes), and a thin file reads the same from disk as from memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/MacOsSetupClient.h"

namespace {

bool IsRunOf(const std::vector<uint8_t>& part, const uint8_t* data, size_t size) {
    if (part.empty()) {
        return true;
    }
    return memmem(data, size, part.data(), part.size()) != nullptr;
}

bool IsUniversal(const uint8_t* data, size_t size) {
    return size >= 4 && data[0] == 0xCA && data[1] == 0xFE && data[2] == 0xBA && data[3] == 0xBE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const int fd = memfd_create("macho", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    MPError error;
    auto section = MPMachOSection(path, "__TEXT", "__info_plist", &error);
    CHECK(error.code != kMPErrorCannotOpen);
    CHECK((error.code == kMPErrorEmpty) == (size == 0));
    if (section) {
        CHECK(error.code == kMPErrorNone);
        CHECK(IsRunOf(*section, data, size));
    }
    MPError plistError;
    MPPlist plist = MPExtractPlist(path, &plistError);
    CHECK(plistError.code == error.code);
    if (plist) {
        CHECK(section.has_value());
    }

    // Also look for a section named by the input itself, so that names other
    // than the usual pair are exercised.
    if (size >= 32) {
        char segment[17] = {};
        char sectionName[17] = {};
        std::memcpy(segment, data + size - 32, 16);
        std::memcpy(sectionName, data + size - 16, 16);
        auto other = MPMachOSection(path, segment, sectionName, nullptr);
        if (other) {
            CHECK(IsRunOf(*other, data, size));
        }
    }

    if (size >= 8 && !IsUniversal(data, size)) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
        std::memcpy(exact.get(), data, size);
        MPError memoryError;
        auto inMemory = MPMachOSectionFromMachOHeader(exact.get(), size, "__TEXT", "__info_plist",
                                                      path, &memoryError);
        CHECK(inMemory.has_value() == section.has_value());
        CHECK(memoryError.code == error.code);
        if (inMemory) {
            CHECK(*inMemory == *section);
        }
    }
    close(fd);
    return 0;
}
