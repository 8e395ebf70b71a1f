// Framing of the browser extension's native messages.
//
// A frame is a 4-byte unsigned length in the machine's byte order followed by
// that many bytes of UTF-8 JSON, in both directions. The launcher reads one
// frame from the browser and writes its answers back; the JSON is read and
// written with jansson (flags 0: an object or array, nothing after it).
//
// The channel is standard input and output unless the program has moved it to
// private descriptors (MoveExtensionChannelToPrivateDescriptors), so nothing
// else in the process (a hosted JVM, a library's stray printf) can write into
// the frames. Log module: "Orvel::ExtensionUtils". Message texts can carry a
// session token: the log shows them as "xxxx" unless they are one of the
// extension's words.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The largest incoming frame we accept; a larger length is refused before any
// allocation or read.
inline constexpr uint32_t kMaxExtensionMessage = 1u << 20;

// The words of the extension's vocabulary.
inline constexpr const char kExtensionHello[] = "WEBPAGE_HELLO_ORVEL";
inline constexpr const char kExtensionHelloReply[] = "ORVEL_HELLO_WEBPAGE";
inline constexpr const char kExtensionConnectAfterUpgrade[] = "ORVELConnectAfterUpgrade";
inline constexpr const char kExtensionInstallFinished[] = "ORVELInstallFinished";
inline constexpr const char kExtensionUpgradeStarted[] = "ORVEL_UPGRADE_STARTED";
inline constexpr const char kExtensionUpgradeFinished[] = "ORVEL_UPGRADE_FINISHED";
inline constexpr const char kExtensionUpgradeFailed[] = "ORVEL_UPGRADE_FAILED";
inline constexpr const char kExtensionReplayRequest[] = "REPLAY_REQUEST_TO_EXTENSION";

// One frame from the channel's input, parsed; the caller owns the value
// (json_decref). Null at end of input, on a short read, for a length of 0 or
// above kMaxExtensionMessage, and for text that is not one JSON object or array.
json_t* get_message();
json_t* get_message(int inFd);

// The JSON text of value in jansson's default form and its length in bytes.
// Empty (with a log line) when it cannot be dumped.
std::string encode_message(const json_t* value, size_t* length = nullptr);

// Writes one frame (length, then text) to the channel's output. Returns 0 when
// the whole frame was written, else -1 after "fwrite error".
int send_message(const char* text, uint32_t length);
int send_message(int outFd, const char* text, uint32_t length);

// The channel's descriptors: 0 and 1 until moved or set.
int ExtensionInputFd();
int ExtensionOutputFd();
// Points the channel at other descriptors (the caller keeps them open).
void SetExtensionChannel(int inFd, int outFd);

// Moves the channel to private descriptors and points 0 at /dev/null and 1 at
// a copy of standard error. Also ignores SIGPIPE, so a browser that has gone
// away costs a log line instead of the process. False when a step failed (the
// channel is then left where it was).
bool MoveExtensionChannelToPrivateDescriptors();

// What a log line may show of a message: the text itself when it is one of
// the vocabulary's words (any case, surrounding white space ignored), else
// "xxxx".
std::string ExtensionTextForLog(std::string_view text);
