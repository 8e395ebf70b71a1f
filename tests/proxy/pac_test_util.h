// Running PAC text on the real engine with the shipped preamble.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "proxy/DSPACScriptExecutionContext.h"

namespace tarvo::test {

// The value of expression, as String(...) gives it, evaluated by
// FindProxyForURL after prelude (extra global code).
inline std::optional<std::string> PacValue(const std::string& expression,
                                           const std::string& prelude = "") {
    auto context = DSPACScriptExecutionContext::executionContext();
    context->setRequestURL("https://h.example/");
    return context->evaluateJavaScript(
        prelude + "\nfunction FindProxyForURL(url, host) { return String(" + expression + "); }\n");
}

}  // namespace tarvo::test
