// A JavaScript engine for proxy auto-configuration scripts: Duktape, with a
// wall-clock limit and a heap limit on every evaluation, and the global
// function prompt(text) as the script's only way out.
//
// An evaluation runs on the calling thread in a heap of its own, created and
// destroyed by the call, so any thread may evaluate at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::js {

using Clock = std::chrono::steady_clock;

// Answers prompt(text) with a string, or with undefined for nothing. The
// deadline is the evaluation's: an answer that takes longer is useless.
using PromptFn =
    std::function<std::optional<std::string>(const std::string& text, Clock::time_point deadline)>;

struct Limits {
    std::chrono::milliseconds wall{5000};
    std::size_t heapBytes = std::size_t{256} << 20;
};

struct Result {
    bool ok = false;        // the script ran to its end
    bool hasValue = false;  // its value was neither undefined nor null
    std::string value;      // that value as a string
    std::string error;      // why not ok: the script's error, or the limit it hit
};

// Evaluates script. A value that is not a string is converted with the
// script's own toString, still inside the limits.
Result Evaluate(std::string_view script, const PromptFn& prompt, const Limits& limits = {});

// text as a double-quoted JavaScript string literal that reads back as text
// exactly, whatever it holds (quotes, backslashes, controls, U+2028/9).
std::string QuoteLiteral(std::string_view text);

}  // namespace tarvo::js
