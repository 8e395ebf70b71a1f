#include "foundation/CatalogArguments.h"

#include <algorithm>
#include <cwchar>

#include "foundation/CatalogUtil.h"

namespace kel::CatalogUtil {

namespace {

constexpr size_t kHeaderSize = 3;  // type code, 16-bit length
constexpr size_t kNumberBufferSize = 32;

// Width in bytes of a number type's value; 0 for text and unknown codes.
size_t WidthOf(uint8_t type) {
    switch (type) {
        case Arguments::kUInt8:
        case Arguments::kInt8:
            return 1;
        case Arguments::kUInt16:
        case Arguments::kInt16:
            return 2;
        case Arguments::kUInt32:
        case Arguments::kInt32:
            return 4;
        case Arguments::kUInt64:
        case Arguments::kInt64:
            return 8;
        default:
            return 0;
    }
}

// Sign-extends the low `width` bytes of raw.
int64_t Signed(uint64_t raw, size_t width) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(raw << shift) >> shift;
}

}  // namespace

void Arguments::appendInteger(ArgTypes type, uint64_t value, size_t width) {
    m_buffer.push_back(type);
    m_buffer.push_back(static_cast<uint8_t>(width & 0xFF));
    m_buffer.push_back(static_cast<uint8_t>(width >> 8));
    for (size_t i = 0; i < width; ++i) {
        m_buffer.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void Arguments::appendText(const wchar_t* text, size_t count) {
    // The length field counts bytes in 16 bits; a longer text is cut so the
    // field always matches what follows it.
    count = std::min(count, kMaxTextLength);
    const size_t length = count * 4;
    m_buffer.push_back(kWideText);
    m_buffer.push_back(static_cast<uint8_t>(length & 0xFF));
    m_buffer.push_back(static_cast<uint8_t>(length >> 8));
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        for (int b = 0; b < 4; ++b) {
            m_buffer.push_back(static_cast<uint8_t>(c >> (8 * b)));
        }
    }
}

Arguments& Arguments::operator<<(const wchar_t* text) {
    appendText(text == nullptr ? L"" : text, text == nullptr ? 0 : std::wcslen(text));
    return *this;
}

Arguments& Arguments::operator<<(const std::wstring& text) {
    appendText(text.data(), text.size());
    return *this;
}

uint64_t Arguments::ReadInteger(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

bool Arguments::find(size_t index, Record& record) const {
    const size_t size = m_buffer.size();
    size_t at = 0;
    size_t seen = 0;
    while (size - at >= kHeaderSize) {
        const uint8_t type = m_buffer[at];
        const size_t length = m_buffer[at + 1] | static_cast<size_t>(m_buffer[at + 2]) << 8;
        if (length > size - at - kHeaderSize) {
            return false;  // a record cut short ends the buffer
        }
        if (type <= kInt64) {
            if (seen == index) {
                record = Record{type, m_buffer.data() + at + kHeaderSize, length};
                return true;
            }
            ++seen;
        }
        at += kHeaderSize + length;
    }
    return false;
}

size_t Arguments::getCount() const {
    size_t n = 0;
    Record record;
    while (find(n, record)) {
        ++n;
    }
    return n;
}

bool Arguments::getArgumentAt(size_t index, std::wstring& value) const {
    Record record;
    if (!find(index, record) || record.type != kWideText) {
        return false;
    }
    value.clear();
    value.reserve(record.length / 4);
    for (size_t i = 0; i + 4 <= record.length; i += 4) {
        value += static_cast<wchar_t>(ReadInteger(record.value + i, 4));
    }
    return true;
}

bool Arguments::toString(size_t index, std::wstring& text, ArgFormatSpecifiers format) const {
    text.clear();
    Record record;
    if (!find(index, record)) {
        return false;
    }
    if (record.type == kWideText) {
        return getArgumentAt(index, text);
    }
    const size_t width = WidthOf(record.type);
    // A record too short for its type holds no value; reading on would take
    // bytes of the next record.
    if (width == 0 || record.length < width) {
        return false;
    }
    const uint64_t raw = ReadInteger(record.value, width);
    const bool isSigned = record.type == kInt8 || record.type == kInt16 || record.type == kInt32 ||
                          record.type == kInt64;
    wchar_t buffer[kNumberBufferSize];
    int n;
    if (format == kArgFormatHex) {
        if (width == 8) {
            n = std::swprintf(buffer, kNumberBufferSize, L"0x%016llX",
                              static_cast<unsigned long long>(raw));
        } else {
            // Narrow values are widened to 32 bits, sign-extended when signed.
            const uint32_t wide =
                isSigned ? static_cast<uint32_t>(Signed(raw, width)) : static_cast<uint32_t>(raw);
            n = std::swprintf(buffer, kNumberBufferSize, L"0x%08X", wide);
        }
    } else if (isSigned) {
        n = std::swprintf(buffer, kNumberBufferSize, L"%lld",
                          static_cast<long long>(Signed(raw, width)));
    } else {
        n = std::swprintf(buffer, kNumberBufferSize, L"%llu", static_cast<unsigned long long>(raw));
    }
    if (n < 0) {
        return false;
    }
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

bool Arguments::formatString(std::wstring& text) const {
    if (text.empty()) {
        return false;
    }
    // Each substitution restarts the scan, so a text argument holding a
    // placeholder would be expanded again, and one holding its own without
    // end. No more substitutions than the text had placeholders to begin with:
    // numbers never add a "{", so for them this changes nothing.
    size_t budget = static_cast<size_t>(std::count(text.begin(), text.end(), L'{'));
    size_t pos = 0;
    while (budget > 0) {
        const size_t open = text.find(L'{', pos);
        if (open == std::wstring::npos) {
            break;
        }
        if (open > 0 && text[open - 1] == L'\\') {
            pos = open + 1;
            continue;
        }
        const size_t close = text.find(L'}', open + 1);
        if (close == std::wstring::npos) {
            break;
        }
        if (text[close - 1] == L'\\') {
            pos = open + 1;
            continue;
        }
        // "{{0}" formats as "{" and the inner placeholder.
        const size_t start = text.rfind(L'{', close);
        std::wstring content = text.substr(start + 1, close - start - 1);
        trimWhitespacesAtBeginAndEnd(content);
        ArgFormatSpecifiers format = kArgFormatDefault;
        const size_t colon = content.find(L':');
        if (colon != std::wstring::npos) {
            const std::wstring suffix = content.substr(colon);
            if (suffix == L":h" || suffix == L":H") {
                format = kArgFormatHex;
            }
            content.erase(colon);
        }
        unsigned n = 0;
        std::wstring value;
        if (!convertStringToNumber(content, n) || !toString(n, value, format)) {
            break;  // this placeholder and the rest stay as they are
        }
        text.replace(start, close - start + 1, value);
        --budget;
        pos = 0;
    }
    return true;
}

}  // namespace kel::CatalogUtil
