/*
 * Parses universal-file tables and thin Mach-O images from caller-supplied byte spans, reading
 * each integer in an explicit byte order and checking a stated offset, size or count against the
 * span before relying on it. ReadUniversalHeader reads the big-endian magic and entry count, and
 * TableFits and ReadSlice check entries against the span's length. ReadImageHeader recognises a
 * thin image in either byte order. FindSection walks a little-endian image's load commands and
 * returns a subspan of the caller's bytes, so those bytes must outlive the result.
 */
#include "platform/macho.h"

namespace tarvo::macho {

namespace {

constexpr uint32_t kUniversalMagic = 0xCAFEBABEu;
constexpr uint32_t kUniversalMagic64 = 0xCAFEBABFu;
constexpr uint32_t kMagic32 = 0xFEEDFACEu;
constexpr uint32_t kMagic64 = 0xFEEDFACFu;
// The universal header is the magic followed by the entry count, each a big-endian 32-bit word.
constexpr uint64_t kUniversalHeaderSize = 8;
constexpr uint64_t kUniversalEntry = 20;
constexpr uint64_t kUniversalEntry64 = 32;

constexpr uint32_t kSegmentCommand32 = 0x1;
constexpr uint32_t kSegmentCommand64 = 0x19;
constexpr uint64_t kHeaderSize32 = 28;
constexpr uint64_t kHeaderSize64 = 32;
// Segment command sizes before their section records; the section count is read at 48 or 64 within
// them, both inside these sizes.
constexpr uint64_t kSegmentHeader32 = 56;
constexpr uint64_t kSegmentHeader64 = 72;
constexpr uint64_t kSectionRecord32 = 68;
constexpr uint64_t kSectionRecord64 = 80;
constexpr size_t kNameField = 16;

uint32_t Big32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t Big64(const uint8_t* p) {
    return (uint64_t{Big32(p)} << 32) | Big32(p + 4);
}

uint32_t Little32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t Little64(const uint8_t* p) {
    return uint64_t{Little32(p)} | (uint64_t{Little32(p + 4)} << 32);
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

uint64_t EntrySize(const UniversalHeader& header) {
    return header.wide ? kUniversalEntry64 : kUniversalEntry;
}

}  // namespace

std::optional<UniversalHeader> ReadUniversalHeader(Bytes file) {
    if (file.size() < kUniversalHeaderSize) {
        return std::nullopt;
    }
    const uint32_t magic = Big32(file.data());
    if (magic != kUniversalMagic && magic != kUniversalMagic64) {
        return std::nullopt;
    }
    // The count goes out as the file states it; a caller must bound it with TableFits or read
    // entries through ReadSlice.
    return UniversalHeader{magic == kUniversalMagic64, Big32(file.data() + 4)};
}

bool TableFits(Bytes file, const UniversalHeader& header) {
    // Division instead of multiplication keeps a huge count from overflowing. With a 48-byte file
    // and 20-byte entries, (48 - 8) / 20 = 2, so a count of at most 2 fits.
    return file.size() >= kUniversalHeaderSize &&
           (file.size() - kUniversalHeaderSize) / EntrySize(header) >= header.count;
}

std::optional<Slice> ReadSlice(Bytes file, const UniversalHeader& header, uint32_t index) {
    const uint64_t entry = EntrySize(header);
    // A 32-bit index times 32 cannot overflow 64 bits, and at is compared with the size before the
    // subtraction so neither side wraps.
    const uint64_t at = kUniversalHeaderSize + uint64_t{index} * entry;
    if (at > file.size() || file.size() - at < entry) {
        return std::nullopt;
    }
    const uint8_t* p = file.data() + at;
    Slice slice;
    slice.cpuType = static_cast<int32_t>(Big32(p));
    // In the 32-bit form offset and size are adjacent words at 8 and 12; in the wide form each is
    // 64 bits, at 8 and 16. Both go out without being checked against the file's length.
    slice.offset = header.wide ? Big64(p + 8) : Big32(p + 8);
    slice.size = header.wide ? Big64(p + 16) : Big32(p + 12);
    return slice;
}

std::optional<ImageHeader> ReadImageHeader(Bytes image) {
    if (image.size() < 8) {
        return std::nullopt;
    }
    const uint8_t* h = image.data();
    // Little-endian is tried first. A magic that matches only when read big-endian marks an image
    // stored in the other byte order, and its cpu type is read in that order too.
    const uint32_t little = Little32(h);
    if (little == kMagic32 || little == kMagic64) {
        return ImageHeader{little == kMagic64, false, static_cast<int32_t>(Little32(h + 4))};
    }
    const uint32_t big = Big32(h);
    if (big == kMagic32 || big == kMagic64) {
        return ImageHeader{big == kMagic64, true, static_cast<int32_t>(Big32(h + 4))};
    }
    return std::nullopt;
}

SectionLookup FindSection(Bytes image, const char* segmentName, const char* sectionName,
                          Bytes* section) {
    const uint64_t imageSize = image.size();
    // Bytes too short for even a 32-bit header count as corrupt rather than absent.
    if (image.data() == nullptr || imageSize < kHeaderSize32) {
        return SectionLookup::kCorrupt;
    }
    const uint8_t* base = image.data();
    // Images are read in the loader's byte order, which is little-endian on
    // every machine the setup client ships for; a byte-swapped image simply
    // does not carry a recognised magic number.
    const uint32_t magic = Little32(base);
    bool is64 = false;
    if (magic == kMagic64) {
        is64 = true;
        if (imageSize < kHeaderSize64) {
            return SectionLookup::kCorrupt;
        }
    } else if (magic != kMagic32) {
        // An unrecognised magic, a byte-swapped image among them, is absent, not corrupt.
        return SectionLookup::kAbsent;
    }

    const uint64_t headerSize = is64 ? kHeaderSize64 : kHeaderSize32;
    const uint32_t segmentCommand = is64 ? kSegmentCommand64 : kSegmentCommand32;
    const uint64_t segmentHeader = is64 ? kSegmentHeader64 : kSegmentHeader32;
    const uint64_t sectionRecord = is64 ? kSectionRecord64 : kSectionRecord32;
    // The command count sits at offset 16 in both header forms.
    const uint32_t commandCount = Little32(base + 16);

    // Bytes of the image not yet accounted for. Section records are charged
    // to it a second time on top of their segment command's size, which makes
    // the count only more cautious.
    int64_t bytesLeft = static_cast<int64_t>(imageSize - headerSize);
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        // Each command's type and size words must lie within the image before they are read.
        if (at > imageSize || imageSize - at < 8) {
            return SectionLookup::kCorrupt;
        }
        const uint8_t* command = base + at;
        const uint32_t type = Little32(command);
        const uint32_t size = Little32(command + 4);
        // Each command's stated size is charged before the command is used, so sizes that add up
        // past the image end the walk as corrupt. A 100-byte 64-bit image, for example, has 100 -
        // 32 = 68 bytes to spend.
        bytesLeft -= size;
        if (bytesLeft < 0) {
            return SectionLookup::kCorrupt;
        }
        if (type == segmentCommand) {
            // A segment command too short to hold its own header, at the end
            // of the image, would have us read past the end.
            if (imageSize - at < segmentHeader) {
                return SectionLookup::kCorrupt;
            }
            const uint32_t sectionCount = Little32(command + (is64 ? 64 : 48));
            // A matching segment that lacks the section does not end the walk; any later segment
            // with the same name is searched as well.
            if (FixedNameEquals(command + 8, segmentName) && sectionCount > 0) {
                uint64_t recordAt = at + segmentHeader;
                for (uint32_t s = 0; s < sectionCount; ++s) {
                    bytesLeft -= static_cast<int64_t>(sectionRecord);
                    // A section record beyond the image or beyond the remaining budget ends the
                    // search as absent rather than corrupt.
                    if (bytesLeft < 0 || recordAt > imageSize ||
                        imageSize - recordAt < sectionRecord) {
                        return SectionLookup::kAbsent;
                    }
                    const uint8_t* record = base + recordAt;
                    if (FixedNameEquals(record, sectionName)) {
                        // In a 64-bit record the size is a 64-bit value at 40 and the file offset
                        // a 32-bit value at 48; in a 32-bit record both are 32-bit, at 36 and 40.
                        const uint64_t sectionSize =
                            is64 ? Little64(record + 40) : Little32(record + 36);
                        const uint64_t offset = Little32(record + (is64 ? 48 : 40));
                        // The offset is tested first so that imageSize - offset cannot wrap. A
                        // section larger than kMaxSectionBytes is corrupt even if it lies within
                        // the image.
                        if (offset > imageSize || sectionSize > imageSize - offset ||
                            sectionSize > kMaxSectionBytes) {
                            return SectionLookup::kCorrupt;
                        }
                        *section = image.subspan(offset, sectionSize);
                        return SectionLookup::kFound;
                    }
                    recordAt += sectionRecord;
                }
            }
        }
        if (size == 0) {
            // The walk would stand on this same command for every remaining
            // count and can no longer find anything new.
            return SectionLookup::kAbsent;
        }
        at += size;
    }
    // Running out of commands without a match is absent.
    return SectionLookup::kAbsent;
}

}  // namespace tarvo::macho
