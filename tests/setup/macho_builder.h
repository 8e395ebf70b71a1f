// Crafts small Mach-O images (thin 32/64-bit and universal) for the tests of
// the embedded-property-list reader. Only the fields the reader looks at are
// filled; everything else is zero.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test::macho {

struct Segment {
    std::string name;
    // Section name and its contents; contents are laid out after the commands.
    std::vector<std::pair<std::string, std::string>> sections;
};

inline void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

inline void Put64(std::string& b, size_t at, uint64_t v) {
    Put32(b, at, static_cast<uint32_t>(v));
    Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

inline void PutBig32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
    }
}

inline void PutName(std::string& b, size_t at, const std::string& name) {
    for (size_t i = 0; i < 16 && i < name.size(); ++i) {
        b[at + i] = name[i];
    }
}

constexpr size_t HeaderSize(bool is64) {
    return is64 ? 32 : 28;
}
constexpr size_t SegmentHeaderSize(bool is64) {
    return is64 ? 72 : 56;
}
constexpr size_t SectionRecordSize(bool is64) {
    return is64 ? 80 : 68;
}

// A thin image: header, one segment command per entry, then every section's
// contents in order, then `padding` zero bytes.
inline std::string Thin(bool is64, const std::vector<Segment>& segments, size_t padding = 0) {
    size_t commandBytes = 0;
    for (const auto& s : segments) {
        commandBytes += SegmentHeaderSize(is64) + s.sections.size() * SectionRecordSize(is64);
    }
    std::string b(HeaderSize(is64) + commandBytes, '\0');
    Put32(b, 0, is64 ? 0xFEEDFACFu : 0xFEEDFACEu);
    Put32(b, 4, is64 ? 0x0100000Cu : 7u);  // a CPU type; the reader ignores it
    Put32(b, 12, 2);                       // executable
    Put32(b, 16, static_cast<uint32_t>(segments.size()));
    Put32(b, 20, static_cast<uint32_t>(commandBytes));
    size_t at = HeaderSize(is64);
    for (const auto& s : segments) {
        const size_t size = SegmentHeaderSize(is64) + s.sections.size() * SectionRecordSize(is64);
        Put32(b, at, is64 ? 0x19 : 0x1);
        Put32(b, at + 4, static_cast<uint32_t>(size));
        PutName(b, at + 8, s.name);
        Put32(b, at + (is64 ? 64 : 48), static_cast<uint32_t>(s.sections.size()));
        size_t record = at + SegmentHeaderSize(is64);
        for (const auto& [name, contents] : s.sections) {
            PutName(b, record, name);
            PutName(b, record + 16, s.name);
            const uint32_t offset = static_cast<uint32_t>(b.size());
            if (is64) {
                Put64(b, record + 40, contents.size());
                Put32(b, record + 48, offset);
            } else {
                Put32(b, record + 36, static_cast<uint32_t>(contents.size()));
                Put32(b, record + 40, offset);
            }
            b += contents;
            record += SectionRecordSize(is64);
        }
        at += size;
    }
    b.append(padding, '\0');
    return b;
}

// Offset of section record `index` of the first segment of a Thin() image.
inline size_t FirstSectionRecord(bool is64, size_t index = 0) {
    return HeaderSize(is64) + SegmentHeaderSize(is64) + index * SectionRecordSize(is64);
}

// A universal file holding the images in order, each at a 16-byte boundary.
inline std::string Universal(const std::vector<std::string>& images) {
    std::string b(8 + 20 * images.size(), '\0');
    PutBig32(b, 0, 0xCAFEBABEu);
    PutBig32(b, 4, static_cast<uint32_t>(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
        b.append((16 - b.size() % 16) % 16, '\0');
        PutBig32(b, 8 + 20 * i, 0x01000007u);
        PutBig32(b, 8 + 20 * i + 8, static_cast<uint32_t>(b.size()));
        PutBig32(b, 8 + 20 * i + 12, static_cast<uint32_t>(images[i].size()));
        PutBig32(b, 8 + 20 * i + 16, 4);
        b += images[i];
    }
    return b;
}

inline std::string InfoPlistXml(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>net.tarvo.test.tool</string>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

}  // namespace tarvo::test::macho
