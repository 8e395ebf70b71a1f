/*
 * Carries the browser extension's native messages as length-prefixed JSON frames over two file
 * descriptors held in atomics, which are standard input and output by default. get_message reads
 * the length and refuses zero or oversized values before allocating; it then reads the body and
 * parses it with jansson. send_message writes the length and the text from one buffer.
 * MoveExtensionChannelToPrivateDescriptors duplicates both descriptors and repoints the atomics,
 * so every later read and write uses the copies. Frames and parser errors reach the log only
 * through filters that hide anything but vocabulary words.
 */
#include "launch/orvelExtensionUtils.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/dslog.h"

namespace {

constexpr const char* kModule = "Orvel::ExtensionUtils";

// Atomic so that a thread framing messages sees the descriptors installed by the move without
// needing a lock.
std::atomic<int> g_inFd{STDIN_FILENO};
std::atomic<int> g_outFd{STDOUT_FILENO};

// Reads until want bytes arrived or the input ended; the number read.
size_t ReadFully(int fd, void* buffer, size_t want) {
    size_t done = 0;
    while (done < want) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, want - done);
        // A signal that interrupts the read is retried rather than taken as the end of input.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 means end of input, and any other error also stops the loop; the caller
        // compares the returned count with what it wanted.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool WriteFully(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as failure, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // For two spaces, "hi" and a newline, first is 2 and the last non-blank is 3, so two
    // characters are taken from position 2.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The frame as a log line may show it: only the plain object of one
// vocabulary word, as we would have written it ourselves, is shown.
std::string FrameForLog(std::string_view frame, const json_t* value) {
    // A frame is shown only if it holds exactly one member, message, whose value is a vocabulary
    // word, and re-encoding that object reproduces the frame byte for byte. Other spacing, member
    // order or trailing text falls to xxxx.
    const json_t* message = value != nullptr ? json_object_get(value, "message") : nullptr;
    if (json_is_string(message) && json_object_size(value) == 1) {
        const std::string word = json_string_value(message);
        if (ExtensionTextForLog(word) == word) {
            std::unique_ptr<json_t, void (*)(json_t*)> plain(
                json_pack("{s:s}", "message", word.c_str()), json_decref);
            if (plain && encode_message(plain.get()) == frame) {
                return std::string(frame);
            }
        }
    }
    return "xxxx";
}

// jansson's error text without the " near '...'" quote of the input, which
// may be part of a session token.
std::string ParserErrorForLog(const json_error_t& error) {
    std::string text = error.text;
    // Everything from the first " near " onward is cut, so only jansson's description of the error
    // remains.
    const size_t near = text.find(" near ");
    if (near != std::string::npos) {
        text.erase(near);
    }
    return text;
}

}  // namespace

std::string ExtensionTextForLog(std::string_view text) {
    const std::string_view word = Trimmed(text);
    for (const char* known :
         {kExtensionHello, kExtensionHelloReply, kExtensionConnectAfterUpgrade,
          kExtensionInstallFinished, kExtensionUpgradeStarted, kExtensionUpgradeFinished,
          kExtensionUpgradeFailed, kExtensionReplayRequest}) {
        // The trimmed word is compared case-insensitively against each vocabulary word, but the
        // untrimmed text is returned, so the log shows exactly what was sent.
        if (word.size() == std::strlen(known) &&
            strncasecmp(word.data(), known, word.size()) == 0) {
            return std::string(text);
        }
    }
    return "xxxx";
}

int ExtensionInputFd() {
    return g_inFd.load();
}

int ExtensionOutputFd() {
    return g_outFd.load();
}

void SetExtensionChannel(int inFd, int outFd) {
    g_inFd.store(inFd);
    g_outFd.store(outFd);
}

json_t* get_message() {
    return get_message(ExtensionInputFd());
}

json_t* get_message(int inFd) {
    uint32_t length = 0;
    // The length is taken in the machine's own byte order, with no conversion.
    const size_t got = ReadFully(inFd, &length, sizeof length);
    DSLOG(DSLOG_VERBOSE, kModule, "Read result = %d", static_cast<int>(got));
    if (got < sizeof length) {
        DSLOG(DSLOG_ERROR, kModule, "fread error");
        return nullptr;
    }
    // A zero length yields null with no log line, unlike a short read.
    if (length == 0) {
        return nullptr;
    }
    // Refused before anything is allocated or read: the length is the peer's
    // word, and a browser never sends a launch request of this size.
    if (length > kMaxExtensionMessage) {
        DSLOG(DSLOG_ERROR, kModule, "Message length %u exceeds the limit of %u bytes", length,
              kMaxExtensionMessage);
        return nullptr;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Message length = %d", static_cast<int>(length));
    std::vector<char> buffer(length, '\0');
    if (ReadFully(inFd, buffer.data(), length) < length) {
        DSLOG(DSLOG_ERROR, kModule, "fread error");
        return nullptr;
    }
    const std::string_view frame(buffer.data(), length);
    json_error_t error{};
    json_t* value = json_loadb(buffer.data(), length, 0, &error);
    // Computed before the null check, so a frame that fails to parse is logged as xxxx.
    const std::string shown = FrameForLog(frame, value);
    DSLOG(DSLOG_VERBOSE, kModule, "Read result = %d, Message = %s", static_cast<int>(length),
          shown.c_str());
    if (value == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Error = %s", ParserErrorForLog(error).c_str());
        return nullptr;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Message = %s", shown.c_str());
    return value;
}

std::string encode_message(const json_t* value, size_t* length) {
    char* text = value != nullptr ? json_dumps(value, 0) : nullptr;
    if (text == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "json_dumps error");
        if (length != nullptr) {
            *length = 0;
        }
        return {};
    }
    std::string out(text);
    std::free(text);
    if (length != nullptr) {
        *length = out.size();
    }
    return out;
}

int send_message(const char* text, uint32_t length) {
    return send_message(ExtensionOutputFd(), text, length);
}

int send_message(int outFd, const char* text, uint32_t length) {
    // An empty message is only logged; its 4-byte frame is still written.
    if (length == 0) {
        DSLOG(DSLOG_ERROR, kModule, "Message is empty");
    }
    // Each frame goes out whole or not at all from our side: the length and
    // text are written in one buffer, so a reader never sees a lone length.
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(text != nullptr ? text : "", text != nullptr ? length : 0);
    if (!WriteFully(outFd, frame.data(), frame.size())) {
        DSLOG(DSLOG_ERROR, kModule, "fwrite error");
        return -1;
    }
    return 0;
}

bool MoveExtensionChannelToPrivateDescriptors() {
    // With SIGPIPE ignored, writing to a closed pipe makes write fail instead, and WriteFully then
    // reports false.
    std::signal(SIGPIPE, SIG_IGN);
    // The copies land on descriptor 3 or above and are close-on-exec, so a child process does not
    // inherit the channel.
    const int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot move the extension channel: %s", std::strerror(errno));
        for (int fd : {in, out, null}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    close(null);
    SetExtensionChannel(in, out);
    return true;
}
