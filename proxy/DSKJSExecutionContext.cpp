/*
 * Wraps the JavaScript engine for proxy discovery. evaluateScriptText runs a text through
 * tarvo::js::Evaluate, sending every prompt call of the script through prompt to the virtual
 * callNative, and keeps the value or the reason for failure for scriptOutput and lastError.
 * Subclasses add native functions by overriding callNative and falling back to this one, which
 * answers only "__log:". Log lines pass through EscapeForLog on their way to GLib's log.
 */
#include "proxy/DSKJSExecutionContext.h"

#include <glib.h>

#include <cstdio>

namespace {

// A script decides what it logs: the line is kept short and on one line.
constexpr size_t kMaxLoggedText = 1024;

// Control bytes and DEL become \xNN, and a backslash is doubled, so a logged line cannot be
// mistaken for an escape. Example: "a", newline, "b" gives a\x0Ab. The length is checked before
// each byte, so the output can pass 1024 by one escape before "..." is added.
std::string EscapeForLog(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= kMaxLoggedText) {
            out += "...";
            break;
        }
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", b);
            out += buffer;
        } else if (b == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<DSKJSExecutionContext> DSKJSExecutionContext::executionContext() {
    return std::make_unique<DSKJSExecutionContext>();
}

void DSKJSExecutionContext::logSystem(const std::string& text) const {
    g_log("TarvoApplicationLauncher", G_LOG_LEVEL_MESSAGE, "%s", EscapeForLog(text).c_str());
}

bool DSKJSExecutionContext::callNative(const std::string& selector, const std::string& argument,
                                       tarvo::js::Clock::time_point,
                                       std::optional<std::string>* answer) {
    if (selector == "__log:") {
        // An empty string, not nothing, so the script's prompt call receives a value.
        logSystem(std::string(className()) + "[JS]: " + argument);
        *answer = std::string();
        return true;
    }
    return false;
}

std::optional<std::string> DSKJSExecutionContext::prompt(const std::string& text,
                                                         tarvo::js::Clock::time_point deadline) {
    // The selector keeps its colon. Example: "__log:a:b" gives selector "__log:" and argument
    // "a:b".
    const size_t colon = text.find(':');
    std::optional<std::string> answer;
    if (colon == std::string::npos ||
        !callNative(text.substr(0, colon + 1), text.substr(colon + 1), deadline, &answer)) {
        logSystem("bad prompt (\"" + text + "\")");
        return std::nullopt;
    }
    return answer;
}

std::optional<std::string> DSKJSExecutionContext::evaluateScriptText(const std::string& text) {
    const tarvo::js::Result result = tarvo::js::Evaluate(
        text,
        [this](const std::string& prompted, tarvo::js::Clock::time_point deadline) {
            return prompt(prompted, deadline);
        },
        m_limits);
    // Both are cleared first, so a failed run never leaves the previous value or error behind.
    m_scriptOutput.reset();
    m_lastError.clear();
    if (!result.ok) {
        m_lastError = result.error;
    } else if (!result.hasValue) {
        m_lastError = "the script gave no value";
    } else {
        m_scriptOutput = result.value;
    }
    return m_scriptOutput;
}

std::optional<std::string> DSKJSExecutionContext::evaluateJavaScript(const std::string& script) {
    return evaluateScriptText(script);
}
