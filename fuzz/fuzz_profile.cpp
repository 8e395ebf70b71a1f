// Property fuzzer for the INI reader and the name=value helpers.
//
// The input becomes a real INI file (one scratch file per process, rewritten
// for each input) and is read with every kind of query: section and key
// enumerations into buffers of many sizes, and value lookups for the names the
// enumerations found. Output buffers are heap blocks of exactly the permitted
// size, so AddressSanitizer sees any byte written past outSize. Smaller buffers
// must give a cut-down form of the full answer, never a different one. The same
// input is also used as a name=value text for dsRetrieveNameValue and split
// with dstcssep.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dsProfile.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string g_path;

void RemoveScratch() {
    if (!g_path.empty()) {
        unlink(g_path.c_str());
    }
}

void WriteScratch(const uint8_t* data, size_t size) {
    if (g_path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string path =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/fuzz_profile-XXXXXX";
        const int fd = mkstemp(path.data());
        CHECK(fd >= 0);
        close(fd);
        g_path = path;
        std::atexit(RemoveScratch);
    }
    const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
    CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

struct Answer {
    int len;
    std::string bytes;  // len bytes
    bool truncated;
};

// One call into an exact-size heap buffer.
Answer Query(const char* section, const char* key, const char* def, int outSize) {
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(outSize)]);
    std::memset(out.get(), 0x5a, static_cast<size_t>(outSize));
    bool truncated = true;
    const int len = radGetPrivateProfileString(section, key, def, out.get(), outSize,
                                               g_path.c_str(), &truncated);
    CHECK(len >= 0 && len < outSize);
    CHECK(out[static_cast<size_t>(len)] == '\0');
    return {len, std::string(out.get(), static_cast<size_t>(len)), truncated};
}

std::vector<std::string> SplitList(const std::string& bytes) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t nul = bytes.find('\0', start);
        CHECK(nul != std::string::npos);  // every name ends in its NUL
        names.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    return names;
}

// A cut-down enumeration: the full list while not truncated; when truncated
// a prefix of the names with the last one possibly cut short.
void CheckEnumeration(const char* section, const std::vector<std::string>& full, int fullLen) {
    const int sizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 16, 31, 64, fullLen, fullLen + 1, fullLen + 2};
    for (int outSize : sizes) {
        if (outSize < 1) {
            continue;
        }
        const Answer a = Query(section, nullptr, "d", outSize);
        if (a.len > 0) {
            CHECK(a.bytes.back() == '\0');
        }
        const std::vector<std::string> names = SplitList(a.bytes);
        if (!a.truncated) {
            CHECK(names == full);
            continue;
        }
        CHECK(names.size() <= full.size());
        for (size_t i = 0; i < names.size(); ++i) {
            if (i + 1 < names.size()) {
                CHECK(names[i] == full[i]);
            } else {
                CHECK(full[i].compare(0, names[i].size(), names[i]) == 0);
            }
        }
        if (outSize >= fullLen + 3) {
            CHECK(false);  // with room to spare nothing is cut
        }
    }
}

void CheckValue(const char* section, const char* key, int bigSize) {
    const Answer full = Query(section, key, nullptr, bigSize);
    CHECK(!full.truncated);
    const std::string& v = full.bytes;
    CHECK(v.find('\0') == std::string::npos);
    CHECK(v.find('\r') == std::string::npos && v.find('\n') == std::string::npos);
    if (!v.empty()) {
        CHECK(!IsSpace(v.front()) && !IsSpace(v.back()));
    }
    const int sizes[] = {1, 2, 3, 5, 8, full.len, full.len + 1};
    for (int outSize : sizes) {
        if (outSize < 1) {
            continue;
        }
        const Answer cut = Query(section, key, nullptr, outSize);
        CHECK(!cut.truncated);
        CHECK(v.compare(0, cut.bytes.size(), cut.bytes) == 0);
        if (outSize > full.len) {
            CHECK(cut.bytes == v);
        }
    }
    // A missing value gives the default, cut to the room.
    if (v.empty()) {
        CHECK(Query(section, key, "fallback", 5).bytes == "fall");
    }
}

void FuzzProfile(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    const int big = static_cast<int>(2 * size + 64);

    const Answer sections = Query(nullptr, nullptr, nullptr, big);
    CHECK(!sections.truncated);
    const std::vector<std::string> sectionNames = SplitList(sections.bytes);
    for (const std::string& name : sectionNames) {
        CHECK(name.find('\n') == std::string::npos);
    }
    CheckEnumeration(nullptr, sectionNames, sections.len);

    char* grown = nullptr;
    const int grownLen =
        DSGetPrivateProfileString(nullptr, nullptr, nullptr, g_path.c_str(), &grown);
    CHECK(grownLen == sections.len);
    CHECK((grown != nullptr) == (grownLen > 0));
    if (grown != nullptr) {
        CHECK(std::memcmp(grown, sections.bytes.data(), sections.bytes.size()) == 0);
        CHECK(grown[grownLen] == '\0');
        std::free(grown);
    }

    size_t budget = 6;
    for (const std::string& section : sectionNames) {
        if (budget-- == 0) {
            break;
        }
        const Answer keys = Query(section.c_str(), nullptr, nullptr, big);
        CHECK(!keys.truncated);
        const std::vector<std::string> keyNames = SplitList(keys.bytes);
        CheckEnumeration(section.c_str(), keyNames, keys.len);
        size_t keyBudget = 6;
        for (const std::string& key : keyNames) {
            if (keyBudget-- == 0) {
                break;
            }
            CheckValue(section.c_str(), key.c_str(), big);
        }
    }
    // Arbitrary names taken from the input reach every path without a match.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string probe = text.substr(0, text.find('\0')).substr(0, 40);
    CheckValue(probe.c_str(), probe.c_str(), big);
    if (!sectionNames.empty()) {
        CheckValue(sectionNames[0].c_str(), probe.c_str(), big);
    }
}

void FuzzNameValue(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cstr = text.substr(0, text.find('\0'));

    // dstcssep: the tokens joined by the delimiter give back the text (the
    // final delimiter, if any, yields no token).
    std::vector<std::string> tokens;
    {
        std::string work = cstr;
        char* cursor = work.data();
        while (char* token = dstcssep(&cursor, "\n")) {
            tokens.emplace_back(token);
        }
    }
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) {
        joined += (i > 0 ? "\n" : "") + tokens[i];
    }
    if (!cstr.empty() && cstr.back() == '\n') {
        joined += '\n';
    }
    CHECK(joined == cstr);

    // dsRetrieveNameValue for the names of the lines, and for none.
    std::vector<std::string> names{""};
    for (const std::string& line : tokens) {
        if (names.size() > 8) {
            break;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0) {
            names.push_back(line.substr(0, eq));
        }
    }
    for (const std::string& name : names) {
        size_t need = 0;
        const int r = dsRetrieveNameValue(cstr.c_str(), name.c_str(), '\n', nullptr, need);
        CHECK(r == 0);
        if (need == 0) {
            CHECK(cstr.empty() ||
                  cstr.find(name + (name.find('=') == std::string::npos ? "=" : "")) ==
                      std::string::npos);
            continue;
        }
        const size_t valueLen = need - 1;
        if (valueLen == 0) {
            continue;  // a length of 0 asks for the size again
        }
        std::unique_ptr<char[]> full(new char[need]());
        size_t length = valueLen;
        const int copied =
            dsRetrieveNameValue(cstr.c_str(), name.c_str(), '\n', full.get(), length);
        CHECK(copied == static_cast<int>(valueLen) && length == valueLen);
        CHECK(full[valueLen] == '\0');
        const std::string value(full.get(), valueLen);
        if (name.empty()) {
            CHECK(value == cstr);
        } else {
            CHECK(value.find('\n') == std::string::npos);
            CHECK(cstr.find(value) != std::string::npos);
        }
        // A short buffer receives the value's first bytes and the full length.
        if (valueLen > 1) {
            size_t shortLen = valueLen / 2;
            std::unique_ptr<char[]> part(new char[shortLen]);
            const int n =
                dsRetrieveNameValue(cstr.c_str(), name.c_str(), '\n', part.get(), shortLen);
            CHECK(n == static_cast<int>(valueLen / 2) && shortLen == valueLen);
            CHECK(std::memcmp(part.get(), value.data(), static_cast<size_t>(n)) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) {
        return 0;
    }
    FuzzProfile(data, size);
    FuzzNameValue(data, size);
    return 0;
}
