// Runs a proxy auto-configuration (PAC) script for one URL: the preamble
// (DSPACSupport.js, the functions PAC scripts expect of their environment),
// the script, then a call of FindProxyForURL(url, host) whose arguments are
// quoted so that no URL or host can add code of its own.
//
// Native functions for the preamble: __log:, __dnsResolve: (a name look-up
// that waits no longer than the evaluation may still run) and
// __primaryIPv4Addresses: (not supported).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proxy/DSKJSExecutionContext.h"

class DSPACScriptExecutionContext : public DSKJSExecutionContext {
  public:
    // A context with the preamble loaded from the resource folder; without
    // one (a broken installation) evaluations give nothing.
    static std::unique_ptr<DSPACScriptExecutionContext> executionContext();

    // Evaluates pacText for requestURL(): the result split at ";", or
    // nothing when the script gave none.
    std::optional<std::vector<std::string>> proxiesByExecutingScript(const std::string& pacText,
                                                                     const std::string& url);
    std::optional<std::string> evaluateJavaScript(const std::string& pacText) override;

    static std::string preambleScriptPath();
    const std::optional<std::string>& preambleScript() const { return m_preambleScript; }
    void setPreambleScript(std::optional<std::string> script) {
        m_preambleScript = std::move(script);
    }
    const std::string& requestURL() const { return m_requestURL; }
    void setRequestURL(const std::string& url) { m_requestURL = url; }

    // Four decimal parts of 0..255 separated by "." (an empty part reads as
    // 0), nothing but digits and dots.
    static bool isValidIPv4Address(const std::string& text);

  protected:
    const char* className() const override { return "DSPACScriptExecutionContext"; }
    bool callNative(const std::string& selector, const std::string& argument,
                    tarvo::js::Clock::time_point deadline,
                    std::optional<std::string>* answer) override;

  private:
    std::optional<std::string> m_preambleScript;
    std::string m_requestURL;
};

// The host of a URL as FindProxyForURL receives it (without IPv6 brackets);
// empty when the URL has none.
std::string DSPACHostOfURL(const std::string& url);
