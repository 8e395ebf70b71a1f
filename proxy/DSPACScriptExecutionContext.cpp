/*
 * Runs proxy auto-config scripts. executionContext reads a preamble script from the resource
 * directory. evaluateJavaScript runs the preamble, the PAC text and an appended FindProxyForURL
 * call on the request URL and its host. proxiesByExecutingScript splits the resulting string at
 * ";". callNative adds "__dnsResolve:" and "__primaryIPv4Addresses:" to the base context's
 * functions, and name look-ups run on detached threads that the evaluation waits for only until
 * its deadline.
 */
#include "proxy/DSPACScriptExecutionContext.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/dslog.h"
#include "net/DSUrl.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "DSPACScriptExecutionContext";

// One name look-up on a thread of its own. The evaluation may stop waiting
// for it; the look-up then finishes into this shared record and nothing else.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string address;
};

// The record is shared, so a thread that outlives this call still writes into live memory. Only
// IPv4 is asked for, and the first address wins. A time-out, a failed look-up, or a thread that
// cannot start all give nothing.
std::optional<std::string> ResolveBefore(const std::string& host,
                                         tarvo::js::Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            std::string address;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list != nullptr) {
                char text[INET_ADDRSTRLEN] = {0};
                const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
                if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                    address = text;
                }
                freeaddrinfo(list);
            }
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->address = address;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers spurious wake-ups. wait_until returns false when the deadline passes
    // before the look-up finished.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }) ||
        lookup->address.empty()) {
        return std::nullopt;
    }
    return lookup->address;
}

}  // namespace

std::unique_ptr<DSPACScriptExecutionContext> DSPACScriptExecutionContext::executionContext() {
    auto context = std::make_unique<DSPACScriptExecutionContext>();
    // Without the file, m_preambleScript stays empty and every evaluation is refused.
    std::ifstream file(preambleScriptPath(), std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        context->m_preambleScript = text.str();
    }
    return context;
}

std::string DSPACScriptExecutionContext::preambleScriptPath() {
    return tarvo::paths::ResourceDirectory() + "/DSPACSupport.js";
}

bool DSPACScriptExecutionContext::isValidIPv4Address(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        ++parts;
        // Leading zeros do not change the value; more than three other
        // digits cannot be 255 or less (and must not wrap).
        const size_t first = part.find_first_not_of('0');
        // A part made only of zeros has no non-zero digit and counts as 0.
        if (first != std::string::npos &&
            (part.size() - first > 3 || std::stoi(part.substr(first)) > 255)) {
            return false;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts == 4;
}

bool DSPACScriptExecutionContext::callNative(const std::string& selector,
                                             const std::string& argument,
                                             tarvo::js::Clock::time_point deadline,
                                             std::optional<std::string>* answer) {
    if (selector == "__dnsResolve:") {
        // A literal address is returned as it stands, without a look-up.
        if (isValidIPv4Address(argument)) {
            *answer = argument;
        } else if (argument.empty()) {
            // The machine's own name: how the preamble finds its address.
            char name[256] = {0};
            *answer = gethostname(name, sizeof name - 1) == 0 && name[0] != '\0'
                          ? ResolveBefore(name, deadline)
                          : std::nullopt;
        } else {
            *answer = ResolveBefore(argument, deadline);
        }
        return true;
    }
    if (selector == "__primaryIPv4Addresses:") {
        logSystem(std::string(className()) + "[JS]: __primaryIPv4Addresses:: not supported");
        // The script receives nothing, so it has to do without these addresses.
        answer->reset();
        return true;
    }
    // Falling back keeps "__log:" available to PAC scripts.
    return DSKJSExecutionContext::callNative(selector, argument, deadline, answer);
}

std::optional<std::string> DSPACScriptExecutionContext::evaluateJavaScript(
    const std::string& pacText) {
    if (!m_preambleScript) {
        DSLOG(DSLOG_ERROR, kModule, "nil _PACSupportScript (%s)", preambleScriptPath().c_str());
        setLastError("the PAC support script is missing");
        return std::nullopt;
    }
    // The appended call is the script's last statement, so its value becomes the evaluation's
    // value. QuoteLiteral makes the URL and the host into string literals.
    std::string text = *m_preambleScript;
    text += pacText;
    text += "\n\n// Appended by ";
    text += className();
    text += "\nFindProxyForURL(";
    text += tarvo::js::QuoteLiteral(m_requestURL);
    text += ", ";
    text += tarvo::js::QuoteLiteral(DSPACHostOfURL(m_requestURL));
    text += ");";
    return evaluateScriptText(text);
}

std::optional<std::vector<std::string>> DSPACScriptExecutionContext::proxiesByExecutingScript(
    const std::string& pacText, const std::string& url) {
    // The URL must be set first, because evaluateJavaScript reads it to build the call.
    setRequestURL(url);
    const std::optional<std::string> output = evaluateJavaScript(pacText);
    if (!output) {
        return std::nullopt;
    }
    // Entries are kept as written. Example: "PROXY a:8080; DIRECT" gives "PROXY a:8080" and "
    // DIRECT", and a trailing ";" adds an empty last entry.
    std::vector<std::string> entries;
    size_t start = 0;
    while (true) {
        const size_t semicolon = output->find(';', start);
        entries.push_back(output->substr(
            start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
        if (semicolon == std::string::npos) {
            break;
        }
        start = semicolon + 1;
    }
    return entries;
}

// The host as DSUrl parses it; this is the second argument of FindProxyForURL.
std::string DSPACHostOfURL(const std::string& url) {
    const DSUrl parsed(url.c_str());
    return parsed.getHost();
}
