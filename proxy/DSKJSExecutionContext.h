// Runs JavaScript for the proxy discovery: a script's value as a string, and
// the prompt bridge through which a script calls the few native functions
// its context offers.
//
// A script calls a native function with prompt("name:argument"); the text up
// to and including the first ":" names it. A name the context does not offer
// gets nothing back, and a "bad prompt" line in the system log (GLib's log).
//
// Evaluation runs on the calling thread in a fresh engine heap, bounded in
// time and memory (platform/js_engine.h); a context is meant for one
// resolution and then dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/js_engine.h"

class DSKJSExecutionContext {
  public:
    static std::unique_ptr<DSKJSExecutionContext> executionContext();
    DSKJSExecutionContext() = default;
    virtual ~DSKJSExecutionContext() = default;
    DSKJSExecutionContext(const DSKJSExecutionContext&) = delete;
    DSKJSExecutionContext& operator=(const DSKJSExecutionContext&) = delete;

    // The script's value as a string; nothing when it failed, hit a limit, or
    // its value was undefined or null.
    virtual std::optional<std::string> evaluateJavaScript(const std::string& script);
    // The value of the last evaluation, kept until the next one.
    const std::optional<std::string>& scriptOutput() const { return m_scriptOutput; }
    // Why the last evaluation gave nothing; empty after a value.
    const std::string& lastError() const { return m_lastError; }

    // The engine's bounds; tests shorten them.
    void setLimits(const tarvo::js::Limits& limits) { m_limits = limits; }

  protected:
    virtual const char* className() const { return "DSKJSExecutionContext"; }
    // Answers one native function. selector ends with ":". Returns false when
    // the context offers no function of that name.
    virtual bool callNative(const std::string& selector, const std::string& argument,
                            tarvo::js::Clock::time_point deadline,
                            std::optional<std::string>* answer);
    // Evaluates the text as it stands.
    std::optional<std::string> evaluateScriptText(const std::string& text);
    // A line in the system log: the text escaped and cut to a bounded length.
    void logSystem(const std::string& text) const;
    void setLastError(const std::string& why) { m_lastError = why; }

  private:
    std::optional<std::string> prompt(const std::string& text,
                                      tarvo::js::Clock::time_point deadline);

    std::optional<std::string> m_scriptOutput;
    std::string m_lastError;
    tarvo::js::Limits m_limits;
};
