// A requester whose response bytes never cross a socket: they come in through
// the engine's transport seam (recv_once), exactly as bytes from a connection
// would, in pieces a script lays down. Used by the byte-stream tests and the
// HTTP response fuzzer.
//
// Each receive takes the next piece, at most what the receive asks for (the
// rest waits for the next receive); an empty piece is a receive that finds
// nothing; after the last piece the peer has closed the stream. Sends always
// go out whole.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/http_requester.h"

namespace tarvo::test {

class FeedRequester : public DSHTTPRequester {
  public:
    explicit FeedRequester(std::vector<std::string> pieces)
        : DSHTTPRequester(nullptr), m_pieces(pieces.begin(), pieces.end()) {
        // Bytes go straight to the seam: no connection is made first.
        set_proxy_request(true);
    }

  protected:
    int send_once(DSHTTPConnection*, const char*, int len, int* sent) override {
        *sent = len;
        return DSHTTP_COMPLETE;
    }
    int recv_once(DSHTTPConnection*, char* buf, int len, int* received) override {
        *received = 0;
        if (m_pieces.empty()) {
            return DSHTTP_ERROR;  // the peer closed the stream
        }
        std::string& piece = m_pieces.front();
        if (piece.empty()) {
            m_pieces.pop_front();
            return DSHTTP_IN_PROGRESS;  // nothing this time
        }
        const size_t n =
            piece.size() < static_cast<size_t>(len) ? piece.size() : static_cast<size_t>(len);
        std::memcpy(buf, piece.data(), n);
        *received = static_cast<int>(n);
        if (n == piece.size()) {
            m_pieces.pop_front();
        } else {
            piece.erase(0, n);
        }
        return DSHTTP_COMPLETE;
    }

  private:
    std::deque<std::string> m_pieces;
};

}  // namespace tarvo::test
