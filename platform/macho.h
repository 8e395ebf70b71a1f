// Mach-O and universal ("fat") files: the one place that knows their layout.
//
// The architecture check reads which processors a file carries code for; the
// setup client's version reader looks up a section in the images. Both read
// bytes they got from outside, so every accessor here checks what it reads
// against the bytes it was given and never looks past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvo::macho {

using Bytes = std::span<const uint8_t>;

// The table at the start of a universal file: big-endian (cpu type, subtype,
// offset, size, alignment) entries, 20 bytes each, or 32 bytes in the 64-bit
// form whose offsets and sizes are 64-bit.
struct UniversalHeader {
    bool wide = false;  // the 64-bit form
    uint32_t count = 0;
};

// One architecture of a universal file.
struct Slice {
    int32_t cpuType = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The header when the bytes start with either universal magic number; the
// count is as the file states it, not yet checked against anything.
std::optional<UniversalHeader> ReadUniversalHeader(Bytes file);

// Entry `index` of the table, or nullopt when it lies beyond the bytes.
std::optional<Slice> ReadSlice(Bytes file, const UniversalHeader& header, uint32_t index);

// Whether the table's `count` entries all lie within the bytes.
bool TableFits(Bytes file, const UniversalHeader& header);

// The fixed start of a single-architecture image.
struct ImageHeader {
    bool is64 = false;
    bool bigEndian = false;  // stored in the other byte order than the loader's
    int32_t cpuType = 0;
};

// The image header when the bytes start with a Mach-O magic number in either
// byte order and hold at least the magic and the cpu type.
std::optional<ImageHeader> ReadImageHeader(Bytes image);

// Looking up a section of a little-endian image.
enum class SectionLookup {
    kFound,
    kAbsent,   // no such section, or no little-endian image
    kCorrupt,  // a header, command or section points outside the image
};

// A section is handed out whole. Embedded property lists are a few kilobytes;
// anything near this size is a crafted file, not a program.
constexpr uint64_t kMaxSectionBytes = 64u << 20;

// Finds section `sectionName` of segment `segmentName` (names of at most 16
// characters, compared like the loader does) in a thin image and points
// `*section` at its bytes inside `image`.
SectionLookup FindSection(Bytes image, const char* segmentName, const char* sectionName,
                          Bytes* section);

}  // namespace tarvo::macho
