// Fuzzer for the HTTP engine's response side: arbitrary bytes arrive as a
// server's response (status line, headers, body) in pieces of varying size
// and go through header-block detection, in-place header parsing and body
// reading, exactly as bytes from a connection would.
//
// The first input byte picks the piece sizes and which body reader is used;
// the rest is the response. The bytes reach the engine through its transport
// seam (recv_once, see tests/net/feed_requester.h), so no socket is involved.
// Checked properties: a header block is found exactly where a plain reference
// scan finds it, blocks beyond the bounds are refused, and the body handed out
// is the response's remainder (all of it, when no length was announced and
// the stream ended).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/str.h"
#include "fuzz/fuzz_check.h"
#include "net/http_requester.h"
#include "tests/net/feed_requester.h"

namespace {

// The response cut into pieces of 1 to 300 bytes, with now and then a
// receive that finds nothing; after the last piece the peer "closes".
std::vector<std::string> Pieces(const uint8_t* data, size_t size, unsigned seed) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 5 == 0) {
            pieces.emplace_back();  // nothing this time
            continue;
        }
        size_t n = 1 + (seed >> 8) % 300;
        if (n > size - pos) {
            n = size - pos;
        }
        pieces.emplace_back(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    return pieces;
}

// Where the header block of the whole response ends: 1 with its length and
// separator length, 0 when the bytes hold no complete block. lines counts the
// line feeds inside the block.
int ReferenceBlock(const std::string& r, size_t* block, size_t* sep, size_t* lines) {
    *lines = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] != '\n') {
            continue;
        }
        if (i + 1 >= r.size()) {
            return 0;
        }
        if (r[i + 1] == '\n') {
            *block = i;
            *sep = 2;
            return 1;
        }
        if (r[i + 1] == '\r' && i > 0 && r[i - 1] == '\r') {
            if (i + 2 >= r.size()) {
                return 0;
            }
            if (r[i + 2] == '\n') {
                *block = i - 1;
                *sep = 4;
                return 1;
            }
        }
        ++*lines;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const unsigned mode = data[0];
    const std::string response(reinterpret_cast<const char*>(data + 1), size - 1);

    DSHTTPConnection conn(0u, 0, 0u);  // never connected: only its records are used
    tarvo::test::FeedRequester req(Pieces(data + 1, size - 1, mode * 2654435761u));
    req.set_method("GET");
    req.set_uri("/");
    CHECK(req.do_request(&conn, nullptr) == DSHTTP_COMPLETE);

    int result = DSHTTP_IN_PROGRESS;
    int steps = 0;
    while (req.get_state() == DSHTTP_REQ_READING_HEADERS && steps++ < 100000) {
        result = req.get_response_headers(&conn, 0);
        if (result == DSHTTP_ERROR) {
            break;
        }
    }
    size_t block = 0, sep = 0, lines = 0;
    const int found = ReferenceBlock(response, &block, &sep, &lines);
    const bool overBounds = found == 1 && (block > static_cast<size_t>(DSHTTP_MAX_HEADER_BLOCK) ||
                                           lines > static_cast<size_t>(DSHTTP_MAX_HEADER_LINES));
    if (found == 0 || overBounds) {
        CHECK(result == DSHTTP_ERROR);
        int code = 0;
        CHECK(req.get_error(&code) == DSHTTP_REQ_ERR_CONNECTION);
        CHECK(!overBounds || code == EMSGSIZE);
        return 0;
    }
    CHECK(req.get_state() == DSHTTP_REQ_READING_BODY);

    // Accessors over whatever the headers turned out to be.
    char* values[16];
    const int cookies = req.get_all_response_header_values("Set-Cookie", values, 16);
    CHECK(cookies >= 0 && cookies <= 16);
    for (int i = 0; i < cookies; ++i) {
        CHECK(values[i] != nullptr);
    }
    const char* length = req.get_response_header_value("Content-Length");
    req.log_all_response_headers();

    std::string body;
    steps = 0;
    const bool intoBuffer = (mode & 1) != 0;
    while (req.get_state() == DSHTTP_REQ_READING_BODY && steps++ < 100000) {
        if (intoBuffer) {
            char buf[97];
            int received = 0;
            result = req.get_response_body(&conn, buf, sizeof buf, &received, 0);
            CHECK(received >= 0 && received <= static_cast<int>(sizeof buf));
            body.append(buf, static_cast<size_t>(received));
        } else {
            DSStr out;
            result = req.get_response_body(&conn, out, 0);
            body.append(out.str(), static_cast<size_t>(out.len()));
        }
        if (result == DSHTTP_ERROR) {
            break;
        }
    }
    const std::string rest = response.substr(block + sep);
    CHECK(body.size() <= rest.size());
    CHECK(std::memcmp(body.data(), rest.data(), body.size()) == 0);
    if (length == nullptr && result != DSHTTP_ERROR) {
        CHECK(req.get_state() == DSHTTP_REQ_IDLE);
        CHECK(body == rest);
    }
    return 0;
}
