// Typed arguments for catalog texts with numbered placeholders ("{0} of {1}",
// "{0:h}"), and the message id + arguments pair a lookup takes.
//
// The arguments live in one byte buffer, one record after another: a type code
// byte, a 16-bit little-endian length, then that many bytes of value (integers
// little-endian, text as 32-bit characters without terminator). The buffer can
// also be built from raw bytes; records with a type code above 8 do not count
// as arguments, and no read goes past a record or the buffer.
// Not synchronized: one Arguments belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace kel::CatalogUtil {

enum ArgFormatSpecifiers {
    kArgFormatDefault = 0,
    kArgFormatHex = 1,
};

class Arguments {
  public:
    enum ArgTypes : uint8_t {
        kUInt16 = 0,
        kUInt32 = 1,
        kUInt64 = 2,
        kWideText = 3,
        kUInt8 = 4,
        kInt8 = 5,
        kInt16 = 6,
        kInt32 = 7,
        kInt64 = 8,
    };

    // The longest text argument, in characters: its length in bytes must fit
    // the record's 16-bit length field. Longer texts are cut to it.
    static constexpr size_t kMaxTextLength = 16383;

    Arguments() = default;
    // A buffer received as bytes, taken as it stands.
    Arguments(const uint8_t* data, size_t size) : m_buffer(data, data + size) {}

    // Integers: the type code follows the width and signedness.
    template <class T>
    requires std::is_integral_v<T> Arguments& operator<<(T value);
    // A NUL-terminated wide text (null counts as empty); a std::wstring keeps
    // every character it holds.
    Arguments& operator<<(const wchar_t* text);
    Arguments& operator<<(const std::wstring& text);

    // Number of arguments (records with a known type code).
    size_t getCount() const;

    // True when argument index exists, has T's type code and is long enough.
    template <class T>
    requires std::is_integral_v<T>
    bool getArgumentAt(size_t index, T& value) const;
    bool getArgumentAt(size_t index, std::wstring& value) const;

    // The argument as text in the given format; false (text emptied) for a
    // missing argument or a number record without room for its value.
    bool toString(size_t index, std::wstring& text,
                  ArgFormatSpecifiers format = kArgFormatDefault) const;

    // Replaces the placeholders in text with the arguments; false only for an
    // empty text.
    bool formatString(std::wstring& text) const;

    const std::vector<uint8_t>& getBuffer() const { return m_buffer; }

  private:
    struct Record {
        uint8_t type;
        const uint8_t* value;
        size_t length;
    };

    template <class T>
    static constexpr ArgTypes TypeOf();

    void appendText(const wchar_t* text, size_t count);
    void appendInteger(ArgTypes type, uint64_t value, size_t width);
    bool find(size_t index, Record& record) const;
    static uint64_t ReadInteger(const uint8_t* bytes, size_t width);

    std::vector<uint8_t> m_buffer;
};

template <class T>
constexpr Arguments::ArgTypes Arguments::TypeOf() {
    static_assert(!std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>,
                  "characters and bools are not number arguments");
    static_assert(sizeof(T) <= 8);
    if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? kInt8 : sizeof(T) == 2 ? kInt16 : sizeof(T) == 4 ? kInt32 : kInt64;
    } else {
        return sizeof(T) == 1   ? kUInt8
               : sizeof(T) == 2 ? kUInt16
               : sizeof(T) == 4 ? kUInt32
                                : kUInt64;
    }
}

template <class T>
requires std::is_integral_v<T> Arguments& Arguments::operator<<(T value) {
    appendInteger(TypeOf<T>(), static_cast<uint64_t>(value), sizeof(T));
    return *this;
}

template <class T>
requires std::is_integral_v<T>
bool Arguments::getArgumentAt(size_t index, T& value) const {
    Record record;
    if (!find(index, record) || record.type != TypeOf<T>() || record.length < sizeof(T)) {
        return false;
    }
    value = static_cast<T>(ReadInteger(record.value, sizeof(T)));
    return true;
}

struct ResourceStringArguments {
    unsigned id = 0;
    Arguments arguments;
};

}  // namespace kel::CatalogUtil
