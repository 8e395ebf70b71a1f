// The INI reader over real files (and a real second process for the lock),
// plus the in-memory name=value helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dsProfile.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::string_literals;
using tarvo::test::ScopedTestEnv;
using tarvo::test::WriteFile;

constexpr int kCanary = 16;

struct Result {
    int len = -1;
    std::string text;  // len bytes of the output (NULs of a list included)
    bool truncated = false;
};

class ProfileTest : public ::testing::Test {
  protected:
    std::string Write(const std::string& content, const std::string& name = "test.ini") {
        const std::string path = m_env.dir() + "/" + name;
        WriteFile(path, content);
        return path;
    }

    // One call into a buffer of exactly outSize bytes followed by a canary that
    // must stay untouched; the output must be NUL-terminated at len.
    Result Call(const char* section, const char* key, const char* def, int outSize,
                const std::string& file) {
        std::vector<char> buf(static_cast<size_t>(outSize + kCanary), '\x7f');
        Result r;
        r.truncated = true;  // the call must clear it
        r.len = radGetPrivateProfileString(section, key, def, buf.data(), outSize, file.c_str(),
                                           &r.truncated);
        EXPECT_GE(r.len, 0);
        EXPECT_LT(r.len, outSize);
        if (r.len >= 0 && r.len < outSize) {
            EXPECT_EQ(buf[static_cast<size_t>(r.len)], '\0');
            r.text.assign(buf.data(), static_cast<size_t>(r.len));
        }
        for (int i = 0; i < kCanary; ++i) {
            EXPECT_EQ(buf[static_cast<size_t>(outSize + i)], '\x7f') << "written past outSize";
        }
        return r;
    }

    std::string Value(const std::string& content, const char* section, const char* key,
                      int outSize = 2048) {
        return Call(section, key, "DEF", outSize, Write(content)).text;
    }

    ScopedTestEnv m_env;
};

struct ValueCase {
    std::string content;
    const char* section;
    const char* key;
    std::string expected;  // "DEF" is the default
};

TEST_F(ProfileTest, ValueLookup) {
    const ValueCase cases[] = {
        // Sections: without regard to case, names kept exactly (blanks too).
        {"[Main]\nk=v\n", "main", "k", "v"},
        {"[main]\nK=v\n", "MAIN", "k", "v"},
        {"[ Main ]\nk=v\n", "Main", "k", "DEF"},
        {"[ Main ]\nk=v\n", " Main ", "k", "v"},
        {"[a]b]\nk=v\n", "a]b", "k", "v"},
        {"[s] trailing text\nk=v\n", "s", "k", "v"},
        {"k=v\n[s]\nx=1\n", "s", "k", "DEF"},
        {"[a]\nk=1\n[b]\nx=2\n", "b", "k", "DEF"},
        {"[a]\nk=1\n[b]\nx=2\n", "a", "x", "DEF"},
        {"[a]\nk=1\n[b]\nk=2\n[A]\nk=3\n", "a", "k", "1"},
        // Keys: trailing white space dropped, leading white space is part of it.
        {"[s]\nKey = value\n", "s", "key", "value"},
        {"[s]\n  Key = value\n", "s", "key", "DEF"},
        {"[s]\n  Key = value\n", "s", "  key", "value"},
        {"[s]\nk=v\n", "s", "k \t", "v"},
        {"[s]\nkey=v\n", "s", "ke", "DEF"},
        {"[s]\nkey=v\n", "s", "keys", "DEF"},
        {"[s]\n=v\n", "s", "", "DEF"},
        {"[s]\n=v\n", "s", "  ", "DEF"},
        // Values: white space and line ends trimmed, the rest kept verbatim.
        {"[s]\r\nk = \t v  w \t\r\n", "s", "k", "v  w"},
        {"[s]\nk=v", "s", "k", "v"},
        {"[s]\nk=a=b\n", "s", "k", "a=b"},
        {"[s]\nk=v ; not a comment\n", "s", "k", "v ; not a comment"},
        {"[s]\nk=a\rb\n", "s", "k", "a"},
        {"[s]\nk=\n", "s", "k", "DEF"},
        {"[s]\nk=  \t\r\n", "s", "k", "DEF"},
        {"[s]\nk=1\nk=2\n", "s", "k", "1"},
        {"[s]\nk\nk=1\n", "s", "k", "DEF"},  // a bare key is found first, empty
        // ";" starts a comment only for the enumerations.
        {"[s]\n;k=v\n", "s", "k", "DEF"},
        {"[s]\n;k=v\n", "s", ";k", "v"},
        // Continuation lines.
        {"[s]\nlist = a \\\n   b\n", "s", "list", "a b"},
        {"[s]\nk=a \\\n b \\\n\tc\n", "s", "k", "a b c"},
        {"[s]\nk=\\\n  b\n", "s", "k", "b"},
        {"[s]\nk=a\\\nb=1\n", "s", "k", "a\\"},
        {"[s]\nk=a \\", "s", "k", "a"},
        {"[s]\nk=a \\\n[t]\nx=1\n", "s", "k", "a"},
        {"[s]\nk=a \\\n\nx=1\n", "s", "k", "a"},
        {"[s]\nk=a \\\n x=1\n", "s", "k", "a x=1"},
        {"[s]\nk=\\\n", "s", "k", "DEF"},
        // A NUL byte ends the line's text.
        {"[s]\nk=ab\0cd\nz=1\n"s, "s", "k", "ab"},
        {"[s]\nk=ab\0cd\nz=1\n"s, "s", "z", "1"},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(Value(c.content, c.section, c.key), c.expected)
            << "content: " << c.content << "\nsection: " << c.section << " key: " << c.key;
    }
}

TEST_F(ProfileTest, DefaultsWhenMissing) {
    const std::string file = Write("[s]\nk=v\nempty=\n");
    const std::string missing = m_env.dir() + "/missing.ini";
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        int outSize;
        std::string file;
        std::string expected;
    } cases[] = {
        {"s", "k", "d", 64, missing, "d"},
        {"s", nullptr, "d", 64, missing, "d"},  // enumeration of a missing file
        {nullptr, nullptr, "d", 64, missing, "d"},
        {"t", "k", "d", 64, file, "d"},
        {"t", nullptr, "d", 64, file, "d"},
        {"s", "x", "d", 64, file, "d"},
        {"s", "empty", "d", 64, file, "d"},
        {"s", "x", nullptr, 64, file, ""},
        {"s", "x", "default", 4, file, "def"},  // cut at outSize - 1
        {"s", "x", "default", 1, file, ""},
        {"s", "k", "d", 1, file, ""},  // no room for even the value's first byte
    };
    for (const Case& c : cases) {
        const Result r = Call(c.section, c.key, c.def, c.outSize, c.file);
        EXPECT_EQ(r.text, c.expected) << c.file << " [" << (c.section ? c.section : "(null)")
                                      << "] " << (c.key ? c.key : "(null)");
        EXPECT_FALSE(r.truncated);
    }
    // A directory is not a readable INI file either.
    EXPECT_EQ(Call("s", "k", "d", 64, m_env.dir()).text, "d");
}

TEST_F(ProfileTest, LongValueIsCutSilently) {
    const std::string file = Write(
        "[s]\nk=abcdef\nsp=ab cd\ncont=a \\b\nz=1\ntrail=a \\  \t\n b\ntabs=a\t\t\t\t\\\n b\n");
    struct Case {
        const char* key;
        int outSize;
        std::string expected;
    } cases[] = {
        {"k", 4, "abc"},
        {"k", 7, "abcdef"},
        {"k", 6, "abcde"},
        {"sp", 4, "ab"},  // cut after the blank, then trimmed
        // A cut that ends in a backslash is not a continuation mark.
        {"cont", 4, "a \\"},
        {"cont", 64, "a \\b"},
        // White space that the mark and trimming remove takes no room.
        {"trail", 4, "a b"},
        {"trail", 3, "a"},
        {"tabs", 4, "a b"},
    };
    for (const Case& c : cases) {
        const Result r = Call("s", c.key, "DEF", c.outSize, file);
        EXPECT_EQ(r.text, c.expected) << c.key << " into " << c.outSize;
        EXPECT_FALSE(r.truncated);
    }
}

TEST_F(ProfileTest, LongLinesAreReadInPieces) {
    // Looking for a key reads 511 characters at a time: a 600-character line
    // gives a cut value, and the line's tail is never a key of its own.
    EXPECT_EQ(Value("[s]\nk=" + std::string(598, 'a') + "\nz=1\n", "s", "k"),
              std::string(509, 'a'));
    const std::string tailKey = "[s]\n" + std::string(520, 'x') + "k=v\nz=1\n";
    EXPECT_EQ(Value(tailKey, "s", "k"), "DEF");
    EXPECT_EQ(Value(tailKey, "s", "z"), "1");
    // Enumerating reads 1023 characters at a time: the same line is one key.
    EXPECT_EQ(Call("s", nullptr, nullptr, 2048, Write(tailKey)).text,
              std::string(520, 'x') + "k\0z\0"s);

    // A line of exactly 511 characters before its line feed: the feed comes
    // back as a piece of its own and the next line is still found.
    const std::string exact = "[s]\nk=" + std::string(509, 'a') + "\nz=1\n";
    EXPECT_EQ(Value(exact, "s", "k"), std::string(509, 'a'));
    EXPECT_EQ(Value(exact, "s", "z"), "1");

    // The tail of an over-long line is not a section header either.
    const std::string tailHeader = "[a]\n" + std::string(1023, 'z') + "[t]\nk=1\n";
    EXPECT_EQ(Call(nullptr, nullptr, nullptr, 2048, Write(tailHeader)).text, "a\0"s);
    EXPECT_EQ(Value(tailHeader, "t", "k"), "DEF");
    EXPECT_EQ(Value(tailHeader, "a", "k"), "1");
}

TEST_F(ProfileTest, HeaderWithoutClosingBracket) {
    // Only as the last line of a file without a final line feed does the name
    // lack a line end.
    const std::string atEnd = Write("[a]\nk=1\n[open", "at-end.ini");
    Result r = Call("open", nullptr, "DEF", 64, atEnd);
    EXPECT_EQ(r.len, 0);  // found, with no keys: an empty list, not the default
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(Call("open", nullptr, "DEF", 64, Write("[open\n[b]\n")).text, "DEF");
    EXPECT_EQ(Call("open\n", nullptr, "DEF", 64, Write("[open\n[b]\n")).len, 0);
    // The section enumeration skips it.
    EXPECT_EQ(Call(nullptr, nullptr, "DEF", 64, atEnd).text, "a\0"s);
}

TEST_F(ProfileTest, EnumeratesSectionsAndKeys) {
    const std::string file = Write(
        "[a]\n"
        ";c=1\n"
        "x = 1\n"
        "noeq\n"
        " y=2\n"
        "Z\t=3\r\n"
        "[b]\r\n"
        ";[c]\n"
        "[d\n"
        "  [f]\n"
        "k=[g]\n"
        "[ e ]\n"
        "[h] x\n"
        "[empty]\n");
    Result r = Call(nullptr, nullptr, "DEF", 256, file);
    EXPECT_EQ(r.text, "a\0b\0 e \0h\0empty\0"s);
    EXPECT_EQ(r.len, 16);
    EXPECT_FALSE(r.truncated);

    r = Call("A", nullptr, "DEF", 256, file);
    EXPECT_EQ(r.text, "x\0 y\0Z\0"s);
    EXPECT_FALSE(r.truncated);
    // Any line starting with "[" ends the keys, even one without "]".
    r = Call("b", nullptr, "DEF", 256, file);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(Call("empty", nullptr, "DEF", 256, file).len, 0);
    EXPECT_EQ(Call(nullptr, nullptr, "DEF", 256, Write("")).len, 0);
}

TEST_F(ProfileTest, EnumerationNeverOverrunsOutSize) {
    const std::string file = Write("[alpha]\nalpha=1\nbeta=2\n[beta]\n");
    struct Case {
        const char* section;
        int outSize;
        std::string expected;
        bool truncated;
    } cases[] = {
        {nullptr, 13, "alpha\0beta\0"s, false},
        {nullptr, 12, "alpha\0beta\0"s, true},  // one byte of room left: reported
        {nullptr, 11, "alpha\0bet\0"s, true},
        {nullptr, 7, "alpha\0"s, true},
        {nullptr, 6, "alph\0"s, true},
        {nullptr, 3, "a\0"s, true},
        {nullptr, 2, ""s, true},
        {nullptr, 1, ""s, true},
        {"alpha", 13, "alpha\0beta\0"s, false},
        {"alpha", 9, "alpha\0b\0"s, true},
        {"alpha", 4, "al\0"s, true},
    };
    for (const Case& c : cases) {
        const Result r = Call(c.section, nullptr, "DEF", c.outSize, file);
        EXPECT_EQ(r.text, c.expected)
            << (c.section ? c.section : "(sections)") << " into " << c.outSize;
        EXPECT_EQ(r.truncated, c.truncated) << c.outSize;
    }
    // The enumeration ends in one extra NUL after the last name's.
    std::vector<char> buf(13, '\x7f');
    ASSERT_EQ(radGetPrivateProfileString(nullptr, nullptr, nullptr, buf.data(), 13, file.c_str(),
                                         nullptr),
              11);
    EXPECT_EQ(buf[11], '\0');
}

TEST_F(ProfileTest, AllocatingReaderGrowsUntilComplete) {
    std::string content, expected;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "section" + std::to_string(1000 + i);
        content += "[" + name + "]\nk=" + std::to_string(i) + "\n";
        expected += name + '\0';
    }
    const std::string file = Write(content);
    char* result = nullptr;
    int len = DSGetPrivateProfileString(nullptr, nullptr, nullptr, file.c_str(), &result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(len, 1200);
    EXPECT_EQ(std::string(result, static_cast<size_t>(len)), expected);
    EXPECT_EQ(result[len], '\0');
    std::free(result);

    len = DSGetPrivateProfileString("section1042", "k", "d", file.c_str(), &result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), "42");
    EXPECT_EQ(len, 2);
    std::free(result);

    len = DSGetPrivateProfileString("nosuch", "k", "d", file.c_str(), &result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), "d");
    std::free(result);

    result = reinterpret_cast<char*>(&len);  // must be reset
    EXPECT_EQ(DSGetPrivateProfileString("nosuch", "k", nullptr, file.c_str(), &result), 0);
    EXPECT_EQ(result, nullptr);
}

// A file path of exactly n characters inside the scratch folder.
std::string PathOfLength(const std::string& base, size_t n) {
    std::string path = base;
    std::filesystem::create_directories(path);
    while (n - path.size() > 250) {
        path += "/" + std::string(std::min<size_t>(200, n - path.size() - 11), 'd');
        std::filesystem::create_directories(path);
    }
    path += "/" + std::string(n - path.size() - 1, 'f');
    return path;
}

TEST_F(ProfileTest, PathLimit) {
    const std::string ok = PathOfLength(m_env.dir() + "/a", 1023);
    const std::string tooLong = PathOfLength(m_env.dir() + "/b", 1024);
    ASSERT_EQ(ok.size(), 1023u);
    ASSERT_EQ(tooLong.size(), 1024u);
    WriteFile(ok, "[s]\nk=v\n");
    WriteFile(tooLong, "[s]\nk=v\n");
    ASSERT_TRUE(std::filesystem::exists(tooLong));
    EXPECT_EQ(Call("s", "k", "DEF", 64, ok).text, "v");
    EXPECT_EQ(Call("s", "k", "DEF", 64, tooLong).text, "DEF");
}

TEST_F(ProfileTest, LockExcludesOtherDescriptors) {
    const std::string file = Write("[s]\nk=v\n");
    const int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    {
        RadFile f;
        ASSERT_TRUE(f.open(file.c_str()));
        EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        f.close();
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // released on close
        EXPECT_EQ(flock(other, LOCK_UN), 0);
        ASSERT_TRUE(f.open(file.c_str()));
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    }  // and on destruction
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

void WriteAll(int fd, const char* text) {
    const size_t n = std::strlen(text);
    if (write(fd, text, n) != static_cast<ssize_t>(n)) {
        _exit(3);
    }
}

TEST_F(ProfileTest, ReaderWaitsForAWriterInAnotherProcess) {
    const std::string file = Write("[s]\nk=old value\n");
    int locked[2], finish[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The writer: takes the lock, leaves the file half-written while the
        // parent tries to read, then completes it and lets go.
        const int fd = open(file.c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || ftruncate(fd, 0) != 0) {
            _exit(2);
        }
        WriteAll(fd, "[s]\nk=ha");
        WriteAll(locked[1], "L");
        char c;
        if (read(finish[0], &c, 1) != 1) {
            _exit(4);
        }
        WriteAll(fd, "lf written\n");
        flock(fd, LOCK_UN);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);

    std::atomic<bool> done{false};
    std::string value;
    std::thread reader([&] {
        char buf[64];
        radGetPrivateProfileString("s", "k", "DEF", buf, sizeof buf, file.c_str(), nullptr);
        value = buf;
        done = true;
    });
    // While the writer holds the lock the reader cannot have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(write(finish[1], "F", 1), 1);
    reader.join();
    EXPECT_EQ(value, "half written");

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {locked[0], locked[1], finish[0], finish[1]}) {
        close(fd);
    }
}

// dsRetrieveNameValue as its callers use it: ask for the size, then retrieve
// into a zeroed buffer one byte longer.
struct Retrieved {
    int copied;
    std::string value;
};

Retrieved Retrieve(const char* data, const char* name, char separator) {
    size_t length = 0;
    if (dsRetrieveNameValue(data, name, separator, nullptr, length) != 0 || length == 0) {
        return {-1, {}};
    }
    std::vector<char> buf(length + 1, '\0');
    size_t size = length;
    const int copied = dsRetrieveNameValue(data, name, separator, buf.data(), size);
    EXPECT_EQ(size, length - 1);
    return {copied, buf.data()};
}

TEST(NameValueTest, Retrieves) {
    struct Case {
        const char* data;
        const char* name;
        char separator;
        Retrieved expected;
    } cases[] = {
        {"a=1\nb=2", "b", '\n', {1, "2"}},
        {"a=1\nb=2", "a", '\n', {1, "1"}},
        {"ab=3\nb=2", "b", '\n', {1, "3"}},  // not anchored at a separator
        {"a=1;b=22;c=3", "b", ';', {2, "22"}},
        {"k=v=w\nx=1", "k", '\n', {3, "v=w"}},
        {"x=1\nk=v", "k=", '\n', {1, "v"}},
        {"mode=a=b;x", "mode=a", ';', {3, "a=b"}},     // the value starts at the name's "="
        {"a=1\nb=2", nullptr, '\n', {7, "a=1\nb=2"}},  // no name: the whole data
        {"a=1\nb=2", "", '\n', {7, "a=1\nb=2"}},
        {"k=\nx=1", "k", '\n', {0, ""}},
    };
    for (const Case& c : cases) {
        const Retrieved r = Retrieve(c.data, c.name, c.separator);
        EXPECT_EQ(r.copied, c.expected.copied) << c.data << " / " << (c.name ? c.name : "(null)");
        EXPECT_EQ(r.value, c.expected.value) << c.data << " / " << (c.name ? c.name : "(null)");
    }
}

TEST(NameValueTest, FailuresAndShortBuffers) {
    tarvo::test::LogSandbox log;
    ASSERT_TRUE(log.AttachAtLevel(3));

    size_t length = 7;
    char out[16] = {};
    EXPECT_EQ(dsRetrieveNameValue(nullptr, "k", '\n', out, length), 0);
    EXPECT_EQ(dsRetrieveNameValue("", "k", '\n', out, length), 0);
    EXPECT_EQ(dsRetrieveNameValue("a=1", "zz", '\n', out, length), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(out[0], '\0');

    length = 0;
    EXPECT_EQ(dsRetrieveNameValue("k=hello\n", "k", '\n', out, length), 0);
    EXPECT_EQ(length, 6u);  // the size to allocate, the terminator included

    std::memset(out, '#', sizeof out);
    length = 2;
    EXPECT_EQ(dsRetrieveNameValue("k=hello\n", "k", '\n', out, length), 2);
    EXPECT_EQ(std::string(out, 3), "he#");
    EXPECT_EQ(length, 5u);  // the full length, so the caller sees the cut

    const std::string text = log.Contents();
    EXPECT_NE(text.find("dsRetrieveNameValue()"), std::string::npos) << text;
    EXPECT_NE(text.find("data is empty"), std::string::npos);
    EXPECT_NE(text.find("name not found: zz"), std::string::npos);
    EXPECT_NE(text.find("return buf size required: 6"), std::string::npos);
    EXPECT_NE(text.find("buf size too small: requires 5, provided 2"), std::string::npos);
    EXPECT_NE(text.find("k=he\r\n"), std::string::npos);
}

std::vector<std::string> Tokens(std::string text, const char* delimiters) {
    std::vector<std::string> tokens;
    char* cursor = text.data();
    while (char* token = dstcssep(&cursor, delimiters)) {
        tokens.emplace_back(token);
        if (tokens.size() > 100) {
            break;
        }
    }
    return tokens;
}

TEST(TokeniserTest, SplitsAtEachDelimiter) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Tokens("a,b;;c", ",;"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(Tokens("a,", ","), (V{"a"}));
    EXPECT_EQ(Tokens(",a", ","), (V{"", "a"}));
    EXPECT_EQ(Tokens("k=v\nx=1\n", "\n"), (V{"k=v", "x=1"}));
    EXPECT_EQ(Tokens("abc", ""), (V{"abc"}));
    EXPECT_EQ(Tokens("abc", nullptr), (V{"abc"}));
    EXPECT_EQ(Tokens("", ","), V{});

    EXPECT_EQ(dstcssep(nullptr, ","), nullptr);
    char* none = nullptr;
    EXPECT_EQ(dstcssep(&none, ","), nullptr);

    // The delimiter is overwritten in place and the cursor moves past it.
    char text[] = "ab|cd";
    char* cursor = text;
    EXPECT_EQ(dstcssep(&cursor, "|"), text);
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(cursor, text + 3);
}

}  // namespace
