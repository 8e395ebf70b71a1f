// Fetches one URL from a gateway many times through DSInet and prints the
// timings, for bench_http_fetch.sh to set beside curl fetching the same URL.
//
//   bench_http_fetch HOST PORT PATH COUNT CERT_SHA256 [stream] [nodelay]
//
// Every fetch opens a connection, sends one GET, reads the whole body and
// closes, as the gateway client does. Without "stream" the body goes into one
// DSStr (the gateway client's way for pages); with it the body is read through
// a 64 KiB buffer and dropped (the way a large download avoids holding it).
// "nodelay" switches Nagle's algorithm off on the socket right after the
// handshake, to show what the request's wait for the peer's delayed
// acknowledgement costs.
// Output: one "fetch <seconds> <bytes> <open> <request> <body>" line per
// fetch (the last three: seconds per phase), then
// "maxrss_kib <n>" from getrusage.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "net/DSUrl.h"
#include "net/dsinet.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds spent opening (resolution, TCP, TLS), on the request up to the
// response headers, and on the body.
struct Phases {
    double open = 0, request = 0, body = 0;
};

long FetchOnce(const char* host, int port, const char* path, const char* hash, bool stream,
               bool nodelay, Phases* phases) {
    auto t = Clock::now();
    DSInet inet(false);
    inet.setCertHash(const_cast<char*>(hash));
    if (inet.open(host, port, DSURL_SCHEME_HTTPS, nullptr, 0, 0, 30, nullptr) != 0) {
        std::fprintf(stderr, "open failed\n");
        return -1;
    }
    if (nodelay) {
        const int one = 1;
        setsockopt(inet.getSocket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    phases->open = Since(t);
    t = Clock::now();
    if (inet.httpSendRequest(const_cast<char*>("GET"), const_cast<char*>(path), nullptr, nullptr, 0,
                             nullptr, nullptr, nullptr, 0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "request failed\n");
        return -1;
    }
    phases->request = Since(t);
    t = Clock::now();
    long total = 0;
    if (!stream) {
        DSStr body;
        if (inet.httpRecvResponse(body) != 0) {
            std::fprintf(stderr, "body failed\n");
            return -1;
        }
        total = body.len();
    } else {
        static std::vector<char> buf(64 * 1024);
        for (;;) {
            int received = 0;
            const int r = inet.httpRecv(buf.data(), static_cast<int>(buf.size()), received);
            total += received;
            if (r == 0) {
                break;
            }
            if (r != DSINET_ERR_MORE_DATA) {
                std::fprintf(stderr, "body failed (%d)\n", r);
                return -1;
            }
        }
    }
    inet.close();
    phases->body = Since(t);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH COUNT CERT_SHA256 [stream] [nodelay]\n",
                     argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const char* path = argv[3];
    const int count = std::atoi(argv[4]);
    const char* hash = argv[5];
    bool stream = false;
    bool nodelay = false;
    for (int i = 6; i < argc; ++i) {
        stream = stream || std::strcmp(argv[i], "stream") == 0;
        nodelay = nodelay || std::strcmp(argv[i], "nodelay") == 0;
    }
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        Phases phases;
        const long bytes = FetchOnce(host, port, path, hash, stream, nodelay, &phases);
        const double took = Since(start);
        if (bytes < 0) {
            return 1;
        }
        std::printf("fetch %.6f %ld %.6f %.6f %.6f\n", took, bytes, phases.open, phases.request,
                    phases.body);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("maxrss_kib %ld\n", usage.ru_maxrss);
    return 0;
}
