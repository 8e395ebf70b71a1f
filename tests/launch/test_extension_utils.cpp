// The extension's frames as a browser writes them: a real child process
// writes each frame into a pipe (in pieces where the case says so) and the
// reader takes one message from the other end.
#include "launch/orvelExtensionUtils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/launch/launch_test_util.h"

namespace {

using tarvo::test::TraceLogCapture;

// 34 bytes long: braces, the quoted key, colon, space and the 19-letter word in quotes, which is
// why Length(34) frames it.
constexpr const char* kHelloJson = "{\"message\": \"WEBPAGE_HELLO_ORVEL\"}";

// The four bytes of n in host byte order, the prefix get_message reads first.
std::string Length(uint32_t n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

std::string Frame(const std::string& body) {
    return Length(static_cast<uint32_t>(body.size())) + body;
}

// A writer process: sends each piece with a short pause between them, then
// closes its end (EOF for the reader).
class Writer {
  public:
    explicit Writer(std::vector<std::string> pieces) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        m_pid = fork();
        // The child writes each piece whole, retrying short writes, then pauses. It leaves with
        // _exit so that handlers and buffers copied by fork do not run or flush a second time.
        if (m_pid == 0) {
            close(fds[0]);
            for (const std::string& piece : pieces) {
                size_t done = 0;
                while (done < piece.size()) {
                    const ssize_t n = write(fds[1], piece.data() + done, piece.size() - done);
                    if (n <= 0) {
                        _exit(1);
                    }
                    done += static_cast<size_t>(n);
                }
                // A 20 ms gap makes the pieces reach the reader as separate arrivals.
                usleep(20000);
            }
            _exit(0);
        }
        close(fds[1]);
        m_read = fds[0];
    }
    ~Writer() {
        // Closing the read end before waitpid means a child still writing fails on a pipe with no
        // reader instead of waiting forever.
        if (m_read >= 0) {
            close(m_read);
        }
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
        }
    }
    int fd() const { return m_read; }
    // What is left in the pipe after the reader is done.
    size_t Rest() {
        // Reads until end of file, so it returns only after the child is done, counting every byte
        // the reader left behind.
        size_t total = 0;
        char block[65536];
        for (ssize_t n; (n = read(m_read, block, sizeof block)) > 0;) {
            total += static_cast<size_t>(n);
        }
        return total;
    }

  private:
    pid_t m_pid = -1;
    int m_read = -1;
};

using JsonRef = std::unique_ptr<json_t, void (*)(json_t*)>;

JsonRef Read(Writer& writer) {
    // The result owns the value get_message returns and is null when it gives none; unique_ptr
    // calls json_decref only on a non-null value.
    return JsonRef(get_message(writer.fd()), json_decref);
}

std::string MessageOf(const JsonRef& value) {
    const json_t* message = value ? json_object_get(value.get(), "message") : nullptr;
    return json_is_string(message) ? json_string_value(message) : "<none>";
}

bool HasLine(const std::string& log, const std::string& tail) {
    return log.find("'Orvel::ExtensionUtils' " + tail) != std::string::npos;
}

// Level-1 records of the framing functions.
int ErrorRecords(const std::string& log) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string header, date, time, level;
        // A record starts with a header, date and time, so the level is the fourth word.
        fields >> header >> date >> time >> level;
        if (level == "1" && line.find("'Orvel::ExtensionUtils'") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(ExtensionFrames, HelloArrivingInSeveralWritesIsReadWhole) {
    TraceLogCapture log;
    ASSERT_TRUE(log.attached());
    const std::string body = kHelloJson;
    // The length prefix comes as one byte then three, and the body in three pieces, so the reader
    // must keep reading until all 4 and all 34 bytes are in.
    Writer writer({Length(34).substr(0, 1), Length(34).substr(1), body.substr(0, 10),
                   body.substr(10, 5), body.substr(15)});
    EXPECT_EQ(MessageOf(Read(writer)), "WEBPAGE_HELLO_ORVEL");
    EXPECT_TRUE(HasLine(log.Contents(), "Message length = 34"));
}

// A zero length gives no message and no error record. Three prefix bytes, or five of ten body
// bytes, followed by end of file each log exactly one level-1 fread error.
TEST(ExtensionFrames, EmptyAndCutFramesGiveNoMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        bool freadError;
    } cases[] = {
        {"length 0", Length(0), false},
        {"3 bytes then EOF", std::string("\x22\x00\x00", 3), true},
        {"length 10, 5 bytes, EOF", Length(10) + "{\"mes", true},
    };
    for (const Case& c : cases) {
        TraceLogCapture log;
        ASSERT_TRUE(log.attached());
        Writer writer({c.bytes});
        EXPECT_FALSE(Read(writer)) << c.name;
        EXPECT_EQ(HasLine(log.Contents(), "fread error"), c.freadError) << c.name;
        EXPECT_EQ(ErrorRecords(log.Contents()), c.freadError ? 1 : 0) << c.name;
    }
}

// One byte past kMaxExtensionMessage, the largest 32-bit length, and 34 with its bytes reversed,
// 570425344, are all refused before any body byte is read, so Rest finds the whole body still in
// the pipe.
TEST(ExtensionFrames, LengthsAboveOneMebibyteAreRefusedWithTheBodyUnread) {
    // Exactly the bound is accepted: the hello padded with white space.
    {
        std::string body = kHelloJson;
        // Trailing spaces are JSON white space, so the body stays the hello at exactly the bound.
        body.resize(kMaxExtensionMessage, ' ');
        Writer writer({Frame(body)});
        EXPECT_EQ(MessageOf(Read(writer)), "WEBPAGE_HELLO_ORVEL");
    }
    struct Case {
        const char* name;
        uint32_t length;
        size_t bodySize;
    } cases[] = {
        {"1 MiB + 1", kMaxExtensionMessage + 1, kMaxExtensionMessage + 1},
        {"0xFFFFFFFF", 0xFFFFFFFFu, 4096},
        {"34 byte-swapped", __builtin_bswap32(34), 34},
    };
    for (const Case& c : cases) {
        TraceLogCapture log;
        ASSERT_TRUE(log.attached());
        std::string body = kHelloJson;
        // For the largest length only 4096 body bytes are sent, enough to see that none are read.
        body.resize(c.bodySize, ' ');
        Writer writer({Length(c.length), body});
        EXPECT_FALSE(Read(writer)) << c.name;
        EXPECT_EQ(writer.Rest(), c.bodySize) << c.name;
        EXPECT_TRUE(HasLine(log.Contents(), "Message length " + std::to_string(c.length) +
                                                " exceeds the limit of 1048576 bytes"))
            << c.name;
    }
}

// An unclosed object, a lone string, two values in a row and an invalid UTF-8 sequence each give
// no value and log the parser's message.
TEST(ExtensionFrames, TextThatIsNotOneJsonValueLogsTheParserError) {
    const std::string bad[] = {"{", "\"text\"", "{\"message\": \"a\"} {}",
                               "{\"message\": \"\xC3\x28\"}"};
    for (const std::string& body : bad) {
        TraceLogCapture log;
        ASSERT_TRUE(log.attached());
        Writer writer({Frame(body)});
        EXPECT_FALSE(Read(writer)) << body;
        EXPECT_TRUE(HasLine(log.Contents(), "Error = ")) << body;
    }
}

TEST(ExtensionFrames, JsonWithoutAMessageStringGivesNoMessageAndNoError) {
    // Valid JSON without a string message still comes back as a value; only MessageOf finds no
    // text, and no parser error is logged.
    for (const char* body : {"[1]", "{\"message\": 5}", "{}"}) {
        TraceLogCapture log;
        ASSERT_TRUE(log.attached());
        Writer writer({Frame(body)});
        const JsonRef value = Read(writer);
        EXPECT_TRUE(value) << body;
        EXPECT_EQ(MessageOf(value), "<none>") << body;
        EXPECT_FALSE(HasLine(log.Contents(), "Error = ")) << body;
    }
}

// Only known words are logged: the hello appears with its length and body, while the other message
// text never appears, not even inside the parser error.
TEST(ExtensionFrames, OnlyVocabularyWordsReachTheLog) {
    TraceLogCapture log;
    ASSERT_TRUE(log.attached());
    const std::string secret = "{\"message\": \"LS1BcHBJZCJzZWNyZXQtdG9rZW4i\"}";
    {
        Writer writer({Frame(secret)});
        EXPECT_EQ(MessageOf(Read(writer)), "LS1BcHBJZCJzZWNyZXQtdG9rZW4i");
    }
    {
        // A parser error quotes the input near the fault; the quote stays out.
        Writer writer({Frame("{\"message\": \"LS1BcHBJZCJzZWNyZXQtdG9rZW4i\" x}")});
        EXPECT_FALSE(Read(writer));
    }
    {
        Writer writer({Frame(kHelloJson)});
        Read(writer);
    }
    const std::string text = log.Contents();
    EXPECT_EQ(text.find("LS1BcHBJZCJzZWNyZXQtdG9rZW4i"), std::string::npos);
    EXPECT_TRUE(HasLine(text, std::string("Read result = 34, Message = ") + kHelloJson));
    // ExtensionTextForLog keeps a known word as sent, case and white space included, and gives
    // xxxx for anything else, even the word with one letter before it.
    EXPECT_EQ(ExtensionTextForLog(" orvelconnectafterupgrade\t"), " orvelconnectafterupgrade\t");
    EXPECT_EQ(ExtensionTextForLog("xORVELConnectAfterUpgrade"), "xxxx");
}

TEST(ExtensionFrames, OutgoingFrameIsTheLengthAndTheDefaultDump) {
    JsonRef object(json_pack("{s:s}", "message", "ORVEL_HELLO_WEBPAGE"), json_decref);
    size_t length = 0;
    // The default dump puts a space after the colon, so the text is 34 bytes like the hello, and
    // length reports that count.
    const std::string text = encode_message(object.get(), &length);
    EXPECT_EQ(text, "{\"message\": \"ORVEL_HELLO_WEBPAGE\"}");
    EXPECT_EQ(length, 34u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // send_message writes the 4-byte prefix and then the body, 38 bytes that one read into the
    // 64-byte buffer takes whole, and returns 0.
    EXPECT_EQ(send_message(fds[1], text.c_str(), static_cast<uint32_t>(length)), 0);
    close(fds[1]);
    char buffer[64] = {};
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 38);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, 38), Frame(text));
}

}  // namespace
