// The launcher core's side of the browser extension's messages: the first
// message, the hello and its answer, the header words, and what the launcher
// tells the extension.
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>

#include "foundation/dslog.h"
#include "launch/applauncher.h"
#include "launch/orvelExtensionUtils.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

using JsonRef = std::unique_ptr<json_t, void (*)(json_t*)>;

bool EqualsIgnoringCase(std::string_view text, const char* word) {
    return text.size() == std::char_traits<char>::length(word) &&
           strncasecmp(text.data(), word, text.size()) == 0;
}

}  // namespace

// Wraps text as the JSON object {"message": text}, frames it with encode_message and sends that
// frame. It returns true only when send_message returns 0. A failure to build the object is logged
// and returns false before anything is sent.
bool AppLauncher::SendExtensionMessage(const char* text) {
    JsonRef object(json_object(), json_decref);
    if (!object || json_object_set_new(object.get(), "message", json_string(text)) != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot build the extension message");
        return false;
    }
    size_t length = 0;
    const std::string frame = encode_message(object.get(), &length);
    // The byte count sent is the length that encode_message reported, not the frame string's size.
    return send_message(frame.c_str(), static_cast<uint32_t>(length)) == 0;
}

// out is cleared first, so every false return leaves it empty. It returns false when get_message
// yields nothing or its "message" member is missing or not a string.
bool AppLauncher::GetExtensionMessage(DSStr& out) {
    out = "";
    // JsonRef calls json_decref on the parsed value on every return path.
    JsonRef value(get_message(), json_decref);
    const json_t* message = value ? json_object_get(value.get(), "message") : nullptr;
    if (!json_is_string(message)) {
        return false;
    }
    out = json_string_value(message);
    return true;
}

bool AppLauncher::HandleExtensionHelloMessage(const DSStr& text) {
    DSLOG(DSLOG_TRACE, kModule, "HandleExtensionHelloMessage Message from Extension = %s",
          ExtensionTextForLog(text.c_str()).c_str());
    // The hello must match exactly, case included, unlike the header words, which ignore case.
    if (std::string_view(text.c_str()) != kExtensionHello) {
        DSLOG(DSLOG_TRACE, kModule, "No Hello message from extension");
        return false;
    }
    DSLOG(DSLOG_INFO, kModule, "Got Hello message from extension");
    // The return value reports only whether the hello matched; the reply's send result is not
    // checked.
    SendExtensionMessage(kExtensionHelloReply);
    DSLOG(DSLOG_TRACE, kModule, "Sent message to extension");
    return true;
}

// Surrounding whitespace is trimmed before comparing, so "  word\r\n" is compared as "word". An
// empty or all-whitespace header becomes an empty view, which matches neither word. The method
// always returns true.
bool AppLauncher::ParseExtensionCmdLineHeader(const DSStr& text) {
    std::string_view header = text.c_str();
    const char* space = " \t\r\n\v\f";
    const size_t first = header.find_first_not_of(space);
    header = first == std::string_view::npos
                 ? std::string_view()
                 : header.substr(first, header.find_last_not_of(space) - first + 1);
    DSLOG(DSLOG_INFO, kModule, "Header = %s", ExtensionTextForLog(header).c_str());
    // m_connectAfterUpgrade is reset on each header, while m_installFinished is only ever set here
    // and never cleared.
    m_connectAfterUpgrade = false;
    if (EqualsIgnoringCase(header, kExtensionConnectAfterUpgrade)) {
        m_connectAfterUpgrade = true;
        DSLOG(DSLOG_INFO, kModule, "connect after upgrade");
    } else if (EqualsIgnoringCase(header, kExtensionInstallFinished)) {
        m_installFinished = true;
    }
    return true;
}

bool AppLauncher::RequestForAReplay() {
    DSLOG(DSLOG_TRACE, kModule, "Send message to extension for ORVEL Switch");
    return SendExtensionMessage(kExtensionReplayRequest);
}
