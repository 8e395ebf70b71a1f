// The gateway's certificate, fetched by opening an HTTPS connection to it and
// stopping inside the TLS handshake.
//
// The connection is made like every download (platform/curl_https.h: the same
// proxies, no resumed session). When the server's certificate arrives it is
// copied, with the chain the server sent, and the handshake is failed on
// purpose: no HTTP request ever leaves, so nothing of ours reaches a server
// that has not been judged yet. Judging is the caller's job.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tarvo::certprobe {

struct Result {
    // The server's certificate arrived; leaf and chain hold it.
    bool captured = false;
    std::vector<unsigned char> leaf;                // DER
    std::vector<std::vector<unsigned char>> chain;  // DER, as sent (may repeat the leaf)
    // Why nothing was captured: libcurl's error and its own explanation.
    std::string error;
    std::string detail;
};

// Connects to url (https only) and captures the server's certificate. The
// connection and handshake take at most limitSeconds together. A true
// *cancel (checked while connecting) ends the attempt early. Blocks the
// calling thread; safe on any thread.
Result Capture(const std::string& url, int limitSeconds, const std::atomic<bool>* cancel);

}  // namespace tarvo::certprobe
