/*
 * Drives one HTTP exchange over a DSHTTPConnection as a resumable state machine: do_request
 * connects and sends, get_response_headers reads up to the blank line that ends the header block,
 * and read_body hands out the body, each leaving m_state where the next call resumes. Byte buffers
 * hold the composed request and the incoming bytes, and case-insensitive pair lists hold request
 * headers, cookies and parsed response headers. Steps that cannot finish return in progress with
 * wants flags set, and timed_loop waits on those flags until its deadline. Oversized responses,
 * header timeouts and bytes past the announced length mark the connection not to be kept alive.
 */
#include "net/http_requester.h"

#include <strings.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/dslist.h"
#include "foundation/dslog.h"
#include "foundation/mempool.h"
#include "foundation/str.h"
#include "net/DSSSLSock.h"
#include "net/socket_wait.h"

using tarvo::net::Deadline;
using tarvo::net::WaitSocket;

namespace {

constexpr char kModule[] = "http_requester";
// Size of the stack block that a single receive fills before its bytes are appended to the
// response buffer.
constexpr int kRecvBlock = 8192;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Free callback for pair lists: it releases both strings and then the pair itself, and a null pair
// is ignored.
void FreePair(void* value) {
    auto* p = static_cast<pair*>(value);
    if (p == nullptr) {
        return;
    }
    destroy_string(&p->name);
    destroy_string(&p->value);
    std::free(p);
}

// Decimal value of a Content-Length text: leading digits after optional
// blanks, clamped to INT_MAX; -1 (length unknown) when there are no digits
// or the value is negative, so the body is then read to the end of the stream.
int ParseLength(const char* text) {
    while (IsBlank(*text)) {
        ++text;
    }
    // Example: "  007x" skips two blanks, reads 7 and stops at x, while "-5" returns -1 because
    // '-' is not a digit.
    if (*text < '0' || *text > '9') {
        return -1;
    }
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        // v is checked after every digit, so the long long never grows past INT_MAX * 10 + 9.
        if (v > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// byte_buffer

bool byte_buffer_write(byte_buffer* buf, const char* bytes, int n) {
    // Appends n bytes at len and leaves position untouched, so unread bytes keep their place.
    // Growth copies into a fresh block, and a false return leaves the buffer as it was.
    if (buf == nullptr || n < 0 || (n > 0 && bytes == nullptr)) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    // Keeps len + n at most INT_MAX / 2, so doubling needed below cannot overflow an int.
    if (n > INT_MAX / 2 - buf->len) {
        return false;
    }
    const int needed = buf->len + n;
    if (needed > buf->capacity) {
        // Example: len 900 and n 300 on capacity 1024 give needed 1200 and cap 2400, while a first
        // write of 10 bytes gets 1024.
        int cap = needed * 2;
        if (cap < 1024) {
            cap = 1024;
        }
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(cap)));
        if (block == nullptr) {
            return false;
        }
        if (buf->len > 0) {
            std::memcpy(block, buf->data, static_cast<size_t>(buf->len));
        }
        std::free(buf->data);
        buf->data = block;
        buf->capacity = cap;
    }
    std::memcpy(buf->data + buf->len, bytes, static_cast<size_t>(n));
    buf->len += n;
    return true;
}

// Unread bytes, meaning those from position up to len.
int byte_buffer_remaining(const byte_buffer* buf) {
    return buf->len - buf->position;
}

char* byte_buffer_position(byte_buffer* buf) {
    // Null only while nothing has been allocated yet; with nothing left to read it points at len.
    return buf->data == nullptr ? nullptr : buf->data + buf->position;
}

// Drops the first n bytes, clamped to len, and shifts the rest down. Position moves back by n but
// not below 0. Example: len 10, position 6 and n 4 give len 6 and position 2.
void byte_buffer_ltrim(byte_buffer* buf, int n) {
    if (n <= 0) {
        return;
    }
    if (n > buf->len) {
        n = buf->len;
    }
    if (n < buf->len) {
        std::memmove(buf->data, buf->data + n, static_cast<size_t>(buf->len - n));
    }
    buf->len -= n;
    buf->position = buf->position > n ? buf->position - n : 0;
}

void byte_buffer_reset(byte_buffer* buf) {
    // Keeps the allocation for reuse; only byte_buffer_free releases it.
    buf->len = 0;
    buf->position = 0;
}

// Releases the storage and zeroes every field, so the buffer reads as empty afterwards.
void byte_buffer_free(byte_buffer* buf) {
    std::free(buf->data);
    *buf = byte_buffer{};
}

// ---------------------------------------------------------------------------
// Strings and pair lists

bool create_string(char** dest, const char* src) {
    // Replaces *dest with a heap copy of src and frees the old string only after the copy
    // succeeds, so on failure *dest keeps its previous value.
    if (dest == nullptr || src == nullptr) {
        return false;
    }
    char* copy = ::strdup(src);
    if (copy == nullptr) {
        return false;
    }
    std::free(*dest);
    *dest = copy;
    return true;
}

// Nulls the pointer after freeing it, so a second call frees nothing.
void destroy_string(char** s) {
    if (s != nullptr) {
        std::free(*s);
        *s = nullptr;
    }
}

// Registers FreePair as the list's callback for its pair values; the list is created with new and
// released with delete.
DSList* pair_list_create(DSUtilMemPool* pool) {
    auto* list = new DSList(pool);
    list->setFreeCallback(FreePair);
    return list;
}

// Returns the first pair whose name matches ignoring case, so "content-length" finds
// "Content-Length"; returns null when nothing matches or on null input.
pair* pair_list_find(DSList* list, const char* name) {
    if (list == nullptr || name == nullptr) {
        return nullptr;
    }
    for (DSListItem* it = list->getHead(); it != nullptr; it = DSList::getNext(it)) {
        auto* p = static_cast<pair*>(DSList::getValue(it));
        if (::strcasecmp(p->name, name) == 0) {
            return p;
        }
    }
    return nullptr;
}

// With append false, an existing name in any case gets its value replaced and keeps its spelling
// and place. With append true, as used for response headers, duplicates such as repeated
// Set-Cookie lines are all kept in arrival order.
bool pair_list_insert(DSList* list, const char* name, const char* value, bool append) {
    if (list == nullptr || name == nullptr || value == nullptr) {
        return false;
    }
    if (!append) {
        pair* existing = pair_list_find(list, name);
        if (existing != nullptr) {
            return create_string(&existing->value, value);
        }
    }
    auto* p = static_cast<pair*>(std::calloc(1, sizeof(pair)));
    if (p == nullptr) {
        return false;
    }
    // A half-built pair is released through FreePair, which frees only the strings that were set,
    // since calloc zeroed the rest.
    if (!create_string(&p->name, name) || !create_string(&p->value, value) ||
        list->insertTail(p) == nullptr) {
        FreePair(p);
        return false;
    }
    return true;
}

// Removes every pair with that name, ignoring case, and returns how many went. The next item is
// read before remove, so the walk never touches a removed item.
int pair_list_remove(DSList* list, const char* name) {
    if (list == nullptr || name == nullptr) {
        return 0;
    }
    int removed = 0;
    DSListItem* it = list->getHead();
    while (it != nullptr) {
        DSListItem* next = DSList::getNext(it);
        if (::strcasecmp(static_cast<pair*>(DSList::getValue(it))->name, name) == 0) {
            list->remove(it);
            ++removed;
        }
        it = next;
    }
    return removed;
}

void pair_list_clear(DSList* list) {
    if (list != nullptr) {
        list->reset();
    }
}

// ---------------------------------------------------------------------------
// DSHTTPRequester: set-up

DSHTTPRequester::DSHTTPRequester(DSUtilMemPool* pool)
    : m_pool(pool != nullptr ? pool : new DSUtilMemPool),
      m_ownsPool(pool == nullptr),
      m_requestHeaders(pair_list_create(m_pool)),
      m_responseHeaders(pair_list_create(m_pool)),
      m_requestCookies(pair_list_create(m_pool)) {}

// Frees owned strings and buffers; the pool is deleted only when the constructor created it
// because none was passed in.
DSHTTPRequester::~DSHTTPRequester() {
    // The lists draw their items from the pool, so they go first.
    delete m_requestHeaders;
    delete m_responseHeaders;
    delete m_requestCookies;
    byte_buffer_free(&m_requestBuffer);
    byte_buffer_free(&m_responseBuffer);
    destroy_string(&m_method);
    destroy_string(&m_uri);
    destroy_string(&m_version);
    destroy_string(&m_userAgent);
    destroy_string(&m_host);
    if (m_ownsPool) {
        delete m_pool;
    }
}

// Each setter copies its argument; a null argument is rejected by create_string and leaves the
// previous value in place.
void DSHTTPRequester::set_method(const char* method) {
    create_string(&m_method, method);
}
void DSHTTPRequester::set_uri(const char* uri) {
    create_string(&m_uri, uri);
}
void DSHTTPRequester::set_version(const char* version) {
    create_string(&m_version, version);
}
// User agent and host are whole header lines: compose_request writes each one verbatim followed by
// CRLF.
void DSHTTPRequester::set_useragent(const char* line) {
    create_string(&m_userAgent, line);
}
void DSHTTPRequester::set_host(const char* line) {
    create_string(&m_host, line);
}

// Setting a header or cookie again replaces its value instead of adding a second entry.
bool DSHTTPRequester::add_request_header(const char* name, const char* value) {
    return pair_list_insert(m_requestHeaders, name, value, false);
}

bool DSHTTPRequester::add_request_cookie(const char* name, const char* value) {
    return pair_list_insert(m_requestCookies, name, value, false);
}

// Removes every entry of that name, in any case.
void DSHTTPRequester::delete_request_header(const char* name) {
    pair_list_remove(m_requestHeaders, name);
}

void DSHTTPRequester::delete_request_cookie(const char* name) {
    pair_list_remove(m_requestCookies, name);
}

// Returns the error kind and, when code is non-null, the code stored with it, such as an errno
// value or the connection's own error code.
int DSHTTPRequester::get_error(int* code) const {
    if (code != nullptr) {
        *code = m_errCode;
    }
    return m_errKind;
}

// Copies the connection's error code into a connection error; with no connection the code is 0.
void DSHTTPRequester::set_connection_error(DSHTTPConnection* conn) {
    int code = 0;
    if (conn != nullptr) {
        conn->get_error(&code);
    }
    set_error(DSHTTP_REQ_ERR_CONNECTION, code);
}

// Gives up on the current response. Its unread rest is still on the socket, so the connection is
// not kept alive, buffered bytes are dropped and the state returns to idle.
int DSHTTPRequester::abandon(DSHTTPConnection* conn, int code) {
    set_error(DSHTTP_REQ_ERR_CONNECTION, code);
    if (conn != nullptr) {
        conn->setKeepAlive(false);
    }
    byte_buffer_reset(&m_responseBuffer);
    m_state = DSHTTP_REQ_IDLE;
    return DSHTTP_ERROR;
}

// ---------------------------------------------------------------------------
// Transport seam

int DSHTTPRequester::send_once(DSHTTPConnection* conn, const char* data, int len, int* sent) {
    // The trailing 0 is the timeout passed to timed_send and timed_recv. Every send and receive
    // the requester makes goes through these two calls.
    return conn->timed_send(data, len, sent, 0);
}

int DSHTTPRequester::recv_once(DSHTTPConnection* conn, char* buf, int len, int* received) {
    return conn->timed_recv(buf, len, received, 0);
}

// ---------------------------------------------------------------------------
// Sending

int DSHTTPRequester::do_request(DSHTTPConnection* conn, const char* body) {
    // Only two states accept a request. Idle starts a fresh one, and sending resumes a partly sent
    // one. A call while a response is being read is a misuse.
    switch (m_state) {
        case DSHTTP_REQ_IDLE:
            return state_start_request(conn, body);
        case DSHTTP_REQ_SENDING:
            return state_send_request(conn);
        default:
            DSLOG(DSLOG_ERROR, kModule, "Invalid state m_state:%d", m_state);
            set_error(DSHTTP_REQ_ERR_MISUSE, 0);
            return DSHTTP_ERROR;
    }
}

int DSHTTPRequester::state_start_request(DSHTTPConnection* conn, const char* body) {
    // Every per-response field is reset before anything can fail, so an error or retry never
    // leaves the previous response's headers, length or scan position behind.
    byte_buffer_reset(&m_requestBuffer);
    byte_buffer_reset(&m_responseBuffer);
    clear_response_headers();
    m_responseCode = 0;
    m_http11 = false;
    m_remainingBody = -1;
    m_contentLength = 0;
    m_bodyReceived = 0;
    m_scanOffset = 0;
    m_scanLines = 0;

    // A request without a method is a caller's mistake; do not connect for it.
    if (m_method == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "No HTTP method set for the request");
        set_error(DSHTTP_REQ_ERR_MISUSE, 0);
        return DSHTTP_ERROR;
    }

    // With m_proxyRequest set, no connect is made here; the request goes out on the connection as
    // it stands.
    if (!m_proxyRequest) {
        const int r = conn->do_connect();
        if (r != DSHTTP_COMPLETE) {
            int code = 0;
            conn->get_error(&code);
            set_error(DSHTTP_REQ_ERR_CONNECTION, code);
            // The state stays idle, so the next do_request starts over, resetting the buffers and
            // calling do_connect again. The wants flags tell timed_loop which direction to wait
            // on.
            if (r == DSHTTP_IN_PROGRESS) {
                m_wantsReads = conn->wants_reads();
                m_wantsWrites = conn->wants_writes();
            } else {
                DSLOG(DSLOG_ERROR, kModule, "failed to connect to (%s) error %d/%d",
                      conn->get_hostname() != nullptr ? conn->get_hostname() : "", r, code);
            }
            return r;
        }
    }

    if (!compose_request(body)) {
        set_error(DSHTTP_REQ_ERR_SYSTEM, errno);
        // The request buffer is emptied so no partial request is left to be sent.
        byte_buffer_reset(&m_requestBuffer);
        return DSHTTP_ERROR;
    }
    return state_send_request(conn);
}

// Builds the request line, the user agent and host lines, each header as "Name: value", one Cookie
// line joining all cookies, a blank line, and then the body verbatim. Example: GET, /a, no version
// and cookies a=1 and b=2 give "GET /a HTTP/1.0\r\n" and later "Cookie: a=1; b=2\r\n\r\n".
bool DSHTTPRequester::compose_request(const char* body) {
    byte_buffer* b = &m_requestBuffer;
    auto put = [b](const char* s) { return byte_buffer_write(b, s, static_cast<int>(strlen(s))); };
    // m_method is non-null here because state_start_request checks it first; a missing uri falls
    // back to empty and a missing version to 1.0.
    bool ok = put(m_method) && put(" ") && put(m_uri != nullptr ? m_uri : "") && put(" HTTP/") &&
              put(m_version != nullptr ? m_version : "1.0") && put("\r\n");
    if (ok && m_userAgent != nullptr) {
        ok = put(m_userAgent) && put("\r\n");
    }
    if (ok && m_host != nullptr) {
        ok = put(m_host) && put("\r\n");
    }
    for (DSListItem* it = m_requestHeaders->getHead(); ok && it != nullptr;
         it = DSList::getNext(it)) {
        auto* p = static_cast<pair*>(DSList::getValue(it));
        ok = put(p->name) && put(": ") && put(p->value) && put("\r\n");
    }
    if (ok && !m_requestCookies->empty()) {
        ok = put("Cookie: ");
        for (DSListItem* it = m_requestCookies->getHead(); ok && it != nullptr;
             it = DSList::getNext(it)) {
            auto* p = static_cast<pair*>(DSList::getValue(it));
            // The separator goes before every cookie except the first.
            if (it != m_requestCookies->getHead()) {
                ok = put("; ");
            }
            ok = ok && put(p->name) && put("=") && put(p->value);
        }
        ok = ok && put("\r\n");
    }
    ok = ok && put("\r\n");
    if (ok && body != nullptr) {
        ok = put(body);
    }
    return ok;
}

// Sends from position to len, so after a partial send the next call resumes where the last one
// stopped. Example: with a 300-byte request and 120 bytes sent, position becomes 120 and the next
// call sends the remaining 180.
int DSHTTPRequester::state_send_request(DSHTTPConnection* conn) {
    int sent = 0;
    const int r = send_once(conn, byte_buffer_position(&m_requestBuffer),
                            byte_buffer_remaining(&m_requestBuffer), &sent);
    if (sent > 0) {
        m_requestBuffer.position += sent;
    }
    // Complete means the whole buffer went out, so the response is read next.
    if (r == DSHTTP_COMPLETE) {
        m_state = DSHTTP_REQ_READING_HEADERS;
        return DSHTTP_COMPLETE;
    }
    // The connection's error is recorded even for in progress, so get_error can explain why a wait
    // is needed.
    set_connection_error(conn);
    if (r == DSHTTP_IN_PROGRESS) {
        m_state = DSHTTP_REQ_SENDING;
        m_wantsWrites = true;
        return DSHTTP_IN_PROGRESS;
    }
    DSLOG(DSLOG_ERROR, kModule, "failed to send HTTP request to (%s) error %d/%d",
          conn != nullptr && conn->get_hostname() != nullptr ? conn->get_hostname() : "", r,
          m_errCode);
    m_state = DSHTTP_REQ_IDLE;
    return DSHTTP_ERROR;
}

template <typename Step>
int DSHTTPRequester::timed_loop(DSHTTPConnection* conn, int timeoutSeconds, Step step) {
    // Each run first clears both wants flags, so a wait on the connection's socket uses only the
    // directions the latest step asked for; the deadline lies timeoutSeconds ahead.
    const tarvo::net::StepOutcome out = tarvo::net::RunSteps(
        Deadline::InSeconds(timeoutSeconds), DSHTTP_IN_PROGRESS,
        [&] {
            m_wantsReads = false;
            m_wantsWrites = false;
            return step();
        },
        [&] {
            return tarvo::net::SocketWant{conn->get_socket(), m_wantsReads, m_wantsWrites};
        });
    // A failed socket wait becomes a system error carrying the wait's errno.
    if (out.waitErrno != 0) {
        set_error(DSHTTP_REQ_ERR_SYSTEM, out.waitErrno);
        return DSHTTP_ERROR;
    }
    // A wait that ran out leaves the step's own result, in progress.
    return out.result;
}

int DSHTTPRequester::timed_request(DSHTTPConnection* conn, const char* body, int timeoutSeconds) {
    // Repeats do_request, connecting and sending, until it leaves in progress or the wait runs
    // out.
    return timed_loop(conn, timeoutSeconds, [&] { return do_request(conn, body); });
}

int DSHTTPRequester::continue_request(DSHTTPConnection* conn, const char* data, unsigned int len,
                                      unsigned long* sent) {
    // Sends straight through the connection's SSL handle, outside the request buffer and the state
    // machine; sent receives the number of bytes written.
    return DSSSL_send(conn->get_ssl(), data, len, sent);
}

// ---------------------------------------------------------------------------
// Response headers

// A block still open at the scan offset can end no earlier than one byte
// before it (a carriage return ahead of an undecided line feed).
bool DSHTTPRequester::scan_over_bound() const {
    return m_scanOffset - 1 > DSHTTP_MAX_HEADER_BLOCK;
}

// Looks for a line feed followed by another line feed (sepLen 2), or by CR LF with a CR before it
// (sepLen 4). Returns 1 with blockLen set to the bytes before the separator, 0 when more bytes are
// needed, and -1 once a bound is passed. m_scanOffset and m_scanLines persist between calls, so
// each chunk is scanned only once.
int DSHTTPRequester::scan_header_block(int* blockLen, int* sepLen) {
    const char* d = m_responseBuffer.data;
    const int len = m_responseBuffer.len;
    int i = m_scanOffset;
    while (i < len) {
        const void* hit = std::memchr(d + i, '\n', static_cast<size_t>(len - i));
        if (hit == nullptr) {
            break;
        }
        const int lf = static_cast<int>(static_cast<const char*>(hit) - d);
        // A line feed at the very end is left unconsumed and scanned again once more bytes arrive;
        // it has not been counted as a line yet.
        if (lf + 1 >= len) {
            m_scanOffset = lf;  // too few bytes after it to decide
            return scan_over_bound() ? -1 : 0;
        }
        if (d[lf + 1] == '\n') {
            *blockLen = lf;
            *sepLen = 2;
            return 1;
        }
        // Example: in "HTTP/1.1 200 OK\r\n\r\n" the first line feed is at 16, with a CR at 15 and
        // CR LF at 17 and 18, giving blockLen 15 and sepLen 4.
        if (d[lf + 1] == '\r' && lf > 0 && d[lf - 1] == '\r') {
            if (lf + 2 >= len) {
                m_scanOffset = lf;
                return scan_over_bound() ? -1 : 0;
            }
            if (d[lf + 2] == '\n') {
                *blockLen = lf - 1;
                *sepLen = 4;
                return 1;
            }
        }
        // This line feed ends a line inside the block.
        if (++m_scanLines > DSHTTP_MAX_HEADER_LINES) {
            return -1;
        }
        i = lf + 1;
    }
    // No separator yet; everything up to len has been examined.
    m_scanOffset = len;
    return scan_over_bound() ? -1 : 0;
}

// Reads the status line into m_http11 and m_responseCode, then appends each following line to the
// response headers in order, cutting the block in place. Returns false only when a pair cannot be
// stored.
bool DSHTTPRequester::parse_header_block(char* block, int len) {
    char* const end = block + len;
    // Status line.
    char* lineEnd = static_cast<char*>(std::memchr(block, '\n', static_cast<size_t>(len)));
    if (lineEnd == nullptr) {
        DSLOG(DSLOG_VERBOSE, kModule, "Unable to find end of line. Req is %.*s \n and len is %d",
              len > 200 ? 200 : len, block, len);
        lineEnd = end;
    }
    // Only an exact HTTP/1.1 prefix counts; any other version is treated as pre-1.1 for
    // keep-alive.
    m_http11 = len >= 8 && std::strncmp(block, "HTTP/1.1", 8) == 0;
    m_responseCode = 0;
    // The code is the text after the first space, ending at the next space or else at a CR, and it
    // is used only when it has at most 9 characters, to fit text. Example: "HTTP/1.1 404 Not
    // Found" gives 404; when neither ends the code within the line, it stays 0.
    char* sp = static_cast<char*>(std::memchr(block, ' ', static_cast<size_t>(lineEnd - block)));
    if (sp != nullptr) {
        char* code = sp + 1;
        while (code < lineEnd && IsBlank(*code)) {
            ++code;
        }
        char* codeEnd =
            static_cast<char*>(std::memchr(code, ' ', static_cast<size_t>(lineEnd - code)));
        if (codeEnd == nullptr) {
            codeEnd =
                static_cast<char*>(std::memchr(code, '\r', static_cast<size_t>(lineEnd - code)));
        }
        if (codeEnd == nullptr) {
            DSLOG(DSLOG_VERBOSE, kModule, "Couldn't find carriage return");
        } else if (codeEnd - code <= 9) {
            char text[10];
            std::memcpy(text, code, static_cast<size_t>(codeEnd - code));
            text[codeEnd - code] = '\0';
            m_responseCode = std::atoi(text);
        }
    } else {
        DSLOG(DSLOG_VERBOSE, kModule, "Couldn't find carriage return");
    }

    // Header lines, parsed in place: names and values are cut out of the
    // block with zero bytes and then copied into pairs.
    char* line = lineEnd < end ? lineEnd + 1 : end;
    // Each line loses its CR and leading blanks, and blanks before the colon and around the value
    // are trimmed. A line without a colon becomes a name with an empty value.
    while (line < end) {
        char* next = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        char* stop = next != nullptr ? next : end;
        if (stop > line && stop[-1] == '\r') {
            --stop;
        }
        while (line < stop && IsBlank(*line)) {
            ++line;
        }
        char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(stop - line)));
        char* nameEnd = colon != nullptr ? colon : stop;
        // Trailing-blank trimming starts only when the last character is a space.
        if (colon != nullptr && nameEnd > line && nameEnd[-1] == ' ') {
            while (nameEnd > line && IsBlank(nameEnd[-1])) {
                --nameEnd;
            }
        }
        char* value = stop;
        char* valueEnd = stop;
        if (colon != nullptr) {
            value = colon + 1;
            while (value < stop && IsBlank(*value)) {
                ++value;
            }
            if (valueEnd > value && valueEnd[-1] == ' ') {
                while (valueEnd > value && IsBlank(valueEnd[-1])) {
                    --valueEnd;
                }
            }
        }
        // The block is followed by its separator, so even a cut at its very
        // end stays inside the buffer. The value's end is cut first: on a
        // line without a colon it is the name's end too.
        *valueEnd = '\0';
        *nameEnd = '\0';
        // Appending keeps duplicate headers, which get_all_response_header_values can return
        // together.
        if (!pair_list_insert(m_responseHeaders, line, value, true)) {
            return false;
        }
        line = next != nullptr ? next + 1 : end;
    }
    return true;
}

void DSHTTPRequester::finish_headers(DSHTTPConnection* conn, int blockLen, int sepLen) {
    // Drops the block and its separator, so whatever followed them starts the body and is counted
    // in m_bodyReceived. Keep-alive holds for proxy requests, and for HTTP/1.1 unless Connection
    // is "close" in any case; every other response closes.
    byte_buffer_ltrim(&m_responseBuffer, blockLen + sepLen);
    m_responseBuffer.position = 0;
    m_scanOffset = 0;
    m_scanLines = 0;
    m_state = DSHTTP_REQ_READING_BODY;
    m_bodyReceived = byte_buffer_remaining(&m_responseBuffer);
    m_bodyHandedOut = 0;

    bool keepAlive = m_proxyRequest;
    if (!keepAlive && m_http11) {
        const char* connection = get_response_header_value("Connection");
        keepAlive = connection == nullptr || ::strcasecmp(connection, "close") != 0;
    }
    if (conn != nullptr) {
        conn->setKeepAlive(keepAlive);
    }

    m_remainingBody = -1;
    m_contentLength = 0;
    // Content-Length sets how much body remains: "1234" gives 1234, while text with no digits
    // gives -1, so the body runs to the end of the stream and m_contentLength stays 0.
    const char* length = get_response_header_value("Content-Length");
    if (length != nullptr) {
        m_remainingBody = ParseLength(length);
        DSLOG(DSLOG_TRACE, kModule, "content_len = %d", m_remainingBody);
        m_contentLength = m_remainingBody < 0 ? 0 : m_remainingBody;
    }
}

int DSHTTPRequester::get_response_headers(DSHTTPConnection* conn, int timeoutSeconds) {
    // Same as the three-argument form with no overall deadline.
    return get_response_headers(conn, timeoutSeconds, Deadline::Never());
}

int DSHTTPRequester::get_response_headers(DSHTTPConnection* conn, int timeoutSeconds,
                                          const Deadline& overall) {
    // Allowed only once the request has been fully sent.
    if (m_state != DSHTTP_REQ_READING_HEADERS) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid state m_state:%d", m_state);
        set_error(DSHTTP_REQ_ERR_MISUSE, 0);
        return DSHTTP_ERROR;
    }
    char block[kRecvBlock];
    // Waiting only after a receive found nothing: a TLS peer's close
    // notification can be taken in with the last data, leaving a socket that
    // stays silent while the end of the stream is already known. A receive
    // empties the TLS channel (it reads until the block is full or the channel
    // would block), so after an empty one only the socket can bring more.
    bool silent = false;
    for (;;) {
        // With timeoutSeconds 0 the overall deadline and the socket waits are skipped, and an
        // in-progress receive returns at once.
        if (timeoutSeconds > 0 && overall.passed()) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Response header block not complete by its deadline (%d bytes so far); "
                  "giving up",
                  m_responseBuffer.len);
            return abandon(conn, ETIMEDOUT);
        }
        if (timeoutSeconds > 0 && silent) {
            // Each wait lasts at most timeoutSeconds and never runs past the overall deadline.
            const int sel = WaitSocket(conn->get_socket(), true, false,
                                       Deadline::InSeconds(timeoutSeconds).earlier(overall));
            if (sel < 0) {
                set_error(DSHTTP_REQ_ERR_CONNECTION, errno);
                return DSHTTP_ERROR;
            }
            // A timeout at the overall deadline goes back to the top, where the deadline check
            // abandons the response.
            if (sel == 0 && overall.passed()) {
                continue;  // given up on above
            }
            // A timeout before the overall deadline returns in progress. The state stays reading
            // headers and the bytes are kept, so a later call resumes.
            if (sel == 0) {
                set_error(DSHTTP_REQ_ERR_CONNECTION, EAGAIN);
                m_wantsReads = true;
                return DSHTTP_IN_PROGRESS;
            }
        }
        int got = 0;
        const int r = recv_once(conn, block, kRecvBlock, &got);
        DSLOG(DSLOG_VERBOSE, kModule, "timed_recv() returned value:%d bytes_read:%d", r, got);
        silent = got <= 0;
        // Bytes are appended before the scan, so data from a receive that also reports failure is
        // still scanned.
        if (got > 0 && !byte_buffer_write(&m_responseBuffer, block, got)) {
            set_error(DSHTTP_REQ_ERR_SYSTEM, 0);
            m_state = DSHTTP_REQ_IDLE;
            return DSHTTP_ERROR;
        }
        int blockLen = 0;
        int sepLen = 0;
        const int found = scan_header_block(&blockLen, &sepLen);
        // found 1 with an over-long block is possible because a block found whole returns before
        // the running bound is checked.
        if (found < 0 || (found == 1 && blockLen > DSHTTP_MAX_HEADER_BLOCK)) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Response header block exceeds %d bytes or %d lines; refusing it",
                  DSHTTP_MAX_HEADER_BLOCK, DSHTTP_MAX_HEADER_LINES);
            // The rest of that response is still on the wire: never reuse it.
            return abandon(conn, EMSGSIZE);
        }
        if (found == 1) {
            if (!parse_header_block(m_responseBuffer.data, blockLen)) {
                set_error(DSHTTP_REQ_ERR_SYSTEM, 0);
                m_state = DSHTTP_REQ_IDLE;
                return DSHTTP_ERROR;
            }
            finish_headers(conn, blockLen, sepLen);
            return DSHTTP_COMPLETE;
        }
        // Reads again after a receive that completed, or after an in-progress one when waits are
        // allowed.
        if (r == DSHTTP_COMPLETE || (r == DSHTTP_IN_PROGRESS && timeoutSeconds > 0)) {
            continue;
        }
        DSLOG(DSLOG_VERBOSE, kModule, "Marking the connection as failure with error:%d", r);
        set_connection_error(conn);
        // In progress without a timeout leaves the state for a later call; any other result ends
        // the request.
        if (r == DSHTTP_IN_PROGRESS) {
            m_wantsReads = true;
        } else {
            m_state = DSHTTP_REQ_IDLE;
        }
        return r;
    }
}

// ---------------------------------------------------------------------------
// Response body

int DSHTTPRequester::read_body(DSHTTPConnection* conn, DSStr* out, char* buf, int capacity,
                               int* received, int timeoutSeconds) {
    // Appends body bytes to out, or copies them into buf from *received up to capacity.
    // m_remainingBody is -1 when the length is unknown and otherwise the bytes still owed, so 0
    // ends the body at once.
    if (m_state != DSHTTP_REQ_READING_BODY) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid state m_state:%d", m_state);
        set_error(DSHTTP_REQ_ERR_MISUSE, 0);
        return DSHTTP_ERROR;
    }
    if (m_remainingBody == 0) {
        m_state = DSHTTP_REQ_IDLE;
        return DSHTTP_COMPLETE;
    }
    // Only a body collected whole in memory needs a bound of its own.
    const int limit = out != nullptr ? m_bodyLimit : 0;
    auto overLimit = [&](long long bytes) {
        if (limit <= 0 || bytes <= limit) {
            return false;
        }
        DSLOG(DSLOG_ERROR, kModule, "Response body exceeds %d bytes; refusing it", limit);
        return true;
    };
    // An announced length over the limit is refused before any of it is read. Example: limit 1000
    // and Content-Length 5000 abandon here, while with no length only the running total is
    // checked.
    if (overLimit(m_remainingBody)) {
        return abandon(conn, EMSGSIZE);
    }
    const Deadline deadline = Deadline::InSeconds(timeoutSeconds);
    char block[kRecvBlock];
    bool first = true;
    for (;;) {
        // Hand over what is buffered, never more than the announced rest.
        int n = byte_buffer_remaining(&m_responseBuffer);
        // Bytes past the announced rest stay buffered, and the check below then keeps the
        // connection from being reused.
        if (m_remainingBody >= 0 && n > m_remainingBody) {
            n = m_remainingBody;
        }
        // Only the free space in the caller's buffer is filled; the rest stays buffered for the
        // next call.
        if (out == nullptr && n > capacity - *received) {
            n = capacity - *received;
        }
        if (overLimit(static_cast<long long>(m_bodyHandedOut) + n)) {
            return abandon(conn, EMSGSIZE);
        }
        if (n > 0) {
            DSLOG(DSLOG_VERBOSE, kModule, "state_reading_response_body - copying %d buffered bytes",
                  n);
            if (out != nullptr) {
                out->addBinary(byte_buffer_position(&m_responseBuffer), n);
            } else {
                std::memcpy(buf + *received, byte_buffer_position(&m_responseBuffer),
                            static_cast<size_t>(n));
                *received += n;
            }
            m_bodyHandedOut += n;
            // Trimming position + n drops both the already consumed prefix and the bytes just
            // handed out, so position returns to 0.
            byte_buffer_ltrim(&m_responseBuffer, m_responseBuffer.position + n);
            // An unknown length (-1) is never counted down.
            if (m_remainingBody > 0) {
                m_remainingBody -= n;
            }
        }
        if (m_remainingBody == 0) {
            // Bytes beyond the announced length belong to no response we
            // asked for: the connection is out of step and not reused.
            if (byte_buffer_remaining(&m_responseBuffer) > 0 && conn != nullptr) {
                conn->setKeepAlive(false);
            }
            m_state = DSHTTP_REQ_IDLE;
            return DSHTTP_COMPLETE;
        }
        // A full caller buffer returns in progress with the state still reading body, and the next
        // call continues from the buffered rest.
        if (out == nullptr && *received >= capacity) {
            return DSHTTP_IN_PROGRESS;
        }
        // first guarantees at least one receive even with timeoutSeconds 0, whose deadline passes
        // at once.
        if (!first && deadline.passed()) {
            return DSHTTP_COMPLETE;  // what arrived in time; the state stays 3
        }
        first = false;

        int got = 0;
        const int r = recv_once(conn, block, kRecvBlock, &got);
        if (got > 0) {
            DSLOG(DSLOG_VERBOSE, kModule, "state_reading_response_body - recv'd %d bytes data",
                  got);
            m_bodyReceived += got;
            if (!byte_buffer_write(&m_responseBuffer, block, got)) {
                set_error(DSHTTP_REQ_ERR_SYSTEM, 0);
                m_state = DSHTTP_REQ_IDLE;
                return DSHTTP_ERROR;
            }
            continue;
        }
        if (r == DSHTTP_ERROR) {
            // The peer ended the stream: that is the body's end when no length
            // was announced, and a broken body otherwise. Either way this
            // connection cannot carry another request.
            if (conn != nullptr) {
                conn->setKeepAlive(false);
            }
            m_state = DSHTTP_REQ_IDLE;
            if (m_remainingBody < 0) {
                return DSHTTP_COMPLETE;
            }
            set_connection_error(conn);
            return DSHTTP_ERROR;
        }
        // Waits for readability only while time is left and more body is expected, then receives
        // again.
        if (!deadline.passed() && (m_remainingBody < 0 || m_bodyReceived < m_contentLength)) {
            if (WaitSocket(conn->get_socket(), true, false, deadline) < 0) {
                set_error(DSHTTP_REQ_ERR_SYSTEM, errno);
                return DSHTTP_ERROR;
            }
        }
    }
}

int DSHTTPRequester::get_response_body(DSHTTPConnection* conn, DSStr& out, int timeoutSeconds) {
    // out is emptied first, so it holds only what this call handed out; with no length, the body
    // is complete only once the peer ends the stream.
    out.reset();
    return read_body(conn, &out, nullptr, 0, nullptr, timeoutSeconds);
}

int DSHTTPRequester::get_response_body(DSHTTPConnection* conn, char* buf, int capacity,
                                       int* received, int timeoutSeconds) {
    // The caller's buffer is required, and *received counts from 0 on each call.
    if (buf == nullptr || received == nullptr || capacity <= 0) {
        DSLOG(DSLOG_ERROR, kModule, "No buffer for the response body");
        set_error(DSHTTP_REQ_ERR_MISUSE, 0);
        return DSHTTP_ERROR;
    }
    *received = 0;
    return read_body(conn, nullptr, buf, capacity, received, timeoutSeconds);
}

int DSHTTPRequester::get_response(DSHTTPConnection* conn, DSStr& out) {
    // One non-waiting step for timed_response: it reads headers while they are incomplete,
    // otherwise the body into out.
    switch (m_state) {
        case DSHTTP_REQ_READING_HEADERS:
            return get_response_headers(conn, 0);
        case DSHTTP_REQ_READING_BODY:
            return get_response_body(conn, out, 0);
        default:
            DSLOG(DSLOG_ERROR, kModule, "Invalid state m_state:%d", m_state);
            set_error(DSHTTP_REQ_ERR_MISUSE, 0);
            return DSHTTP_ERROR;
    }
}

int DSHTTPRequester::timed_response(DSHTTPConnection* conn, DSStr& out, int timeoutSeconds) {
    // Repeats get_response, waiting on the socket between in-progress steps, until it finishes or
    // the wait runs out.
    return timed_loop(conn, timeoutSeconds, [&] { return get_response(conn, out); });
}

// ---------------------------------------------------------------------------
// Response access

char* DSHTTPRequester::get_response_header_value(const char* name) {
    pair* p = pair_list_find(m_responseHeaders, name);
    return p != nullptr ? p->value : nullptr;
}

// The pointers point into the stored pairs and stay valid only until the response headers are
// cleared. At most max are filled, and none when max is 0 or less.
int DSHTTPRequester::get_all_response_header_values(const char* name, char** values, int max) {
    if (name == nullptr || values == nullptr) {
        return 0;
    }
    int count = 0;
    for (DSListItem* it = m_responseHeaders->getHead(); it != nullptr && count < max;
         it = DSList::getNext(it)) {
        auto* p = static_cast<pair*>(DSList::getValue(it));
        if (::strcasecmp(p->name, name) == 0) {
            values[count++] = p->value;
        }
    }
    return count;
}

void DSHTTPRequester::clear_response_headers() {
    pair_list_clear(m_responseHeaders);
}

void DSHTTPRequester::clear_response_state() {
    // Also forgets the request cookies, while request headers are kept for the next request.
    m_state = DSHTTP_REQ_IDLE;
    clear_response_headers();
    pair_list_clear(m_requestCookies);
}

void DSHTTPRequester::log_headers(const char* title, DSList* list) {
    // Logs each pair's name and value at info level, skipping any pair whose name contains
    // kCookieStrName.
    DSLOG(DSLOG_INFO, kModule, "%s", title);
    if (list->empty()) {
        DSLOG(DSLOG_INFO, kModule, "No Headers found");
        return;
    }
    for (DSListItem* it = list->getHead(); it != nullptr; it = DSList::getNext(it)) {
        auto* p = static_cast<pair*>(DSList::getValue(it));
        // Cookies carry session secrets; "set-cookie" is the same header as
        // "Set-Cookie", so the name is matched ignoring case.
        if (::strcasestr(p->name, kCookieStrName) != nullptr) {
            continue;
        }
        DSLOG(DSLOG_INFO, kModule, "Header Name: '%s' ; Value: '%s'", p->name, p->value);
    }
}

void DSHTTPRequester::log_all_request_headers() {
    log_headers("HTTP Request Headers:", m_requestHeaders);
}

void DSHTTPRequester::log_all_response_headers() {
    log_headers("HTTP Response Headers:", m_responseHeaders);
}
