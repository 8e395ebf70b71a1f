// The HTTP/1.x request/response engine: writes one request on a
// DSHTTPConnection and reads the response (status line, headers, body).
//
// Like the connection it is a resumable state machine over a non-blocking
// socket: every call completes, asks to wait for the socket (wants_reads /
// wants_writes), or fails and leaves an error record (kind, code). There is no
// chunked decoding: a body ends after Content-Length bytes or when the peer
// closes the stream.
//
// One requester serves one exchange at a time on one connection and is reused
// for the next; starting a request empties both buffers and the response
// headers but keeps the request headers and cookies.
#pragma once

#include "net/http_connection.h"
#include "net/socket_wait.h"

class DSList;
class DSStr;
class DSUtilMemPool;

// ---------------------------------------------------------------------------
// Growable byte array with a read/send cursor.

struct byte_buffer {
    char* data = nullptr;  // heap, null until the first write
    int len = 0;           // bytes held
    int capacity = 0;
    int position = 0;  // read or send cursor
};

// Appends n bytes. On allocation failure (or a size beyond what an int can
// count) the buffer is left as it was and false is returned.
bool byte_buffer_write(byte_buffer* buf, const char* bytes, int n);
// len - position.
int byte_buffer_remaining(const byte_buffer* buf);
// The byte at the cursor (null while nothing was ever written).
char* byte_buffer_position(byte_buffer* buf);
// Removes the first n bytes and moves the cursor back by n (not below 0).
void byte_buffer_ltrim(byte_buffer* buf, int n);
// Empties the buffer and puts the cursor at 0, keeping its memory.
void byte_buffer_reset(byte_buffer* buf);
// Releases the memory; the buffer is then as new.
void byte_buffer_free(byte_buffer* buf);

// ---------------------------------------------------------------------------
// Name/value pairs and lists of them (DSLists whose values are pair*).

struct pair {
    char* name;   // heap copy, zero-terminated
    char* value;  // heap copy, zero-terminated
};

// Replaces *dest with a heap copy of src (freeing the old copy). A null source
// is refused (false, *dest untouched); so is an allocation failure.
bool create_string(char** dest, const char* src);
// Frees *s and sets it to null.
void destroy_string(char** s);

// A list that owns its pairs (frees them as items are removed).
DSList* pair_list_create(DSUtilMemPool* pool);
// The first pair whose name matches ignoring case, or null.
pair* pair_list_find(DSList* list, const char* name);
// Replaces the value of an existing name (ignoring case) unless append is
// set; otherwise adds a new pair at the end. False on allocation failure or a
// null name or value.
bool pair_list_insert(DSList* list, const char* name, const char* value, bool append);
// Removes every pair of that name (ignoring case); returns how many went.
int pair_list_remove(DSList* list, const char* name);
void pair_list_clear(DSList* list);

// ---------------------------------------------------------------------------

// Error kinds of the requester's error record.
constexpr int DSHTTP_REQ_ERR_SYSTEM = 1;      // code: errno, or 0 for memory exhaustion
constexpr int DSHTTP_REQ_ERR_CONNECTION = 2;  // code: the connection's error code
constexpr int DSHTTP_REQ_ERR_MISUSE = 3;      // code 0: wrong state, or no method

// Requester states.
constexpr int DSHTTP_REQ_IDLE = 0;
constexpr int DSHTTP_REQ_SENDING = 1;
constexpr int DSHTTP_REQ_READING_HEADERS = 2;
constexpr int DSHTTP_REQ_READING_BODY = 3;

// A response header block is never allowed to grow without end: beyond these
// bounds the response is refused as a connection failure (code EMSGSIZE).
constexpr int DSHTTP_MAX_HEADER_BLOCK = 1024 * 1024;  // bytes before the blank line
constexpr int DSHTTP_MAX_HEADER_LINES = 1000;         // lines after the status line

// Headers whose name contains this are never written to the trace log.
inline constexpr char kCookieStrName[] = "Cookie";

class DSHTTPRequester {
  public:
    // Allocates from pool, or from a pool of its own (freed with it) when null.
    explicit DSHTTPRequester(DSUtilMemPool* pool);
    virtual ~DSHTTPRequester();
    DSHTTPRequester(const DSHTTPRequester&) = delete;
    DSHTTPRequester& operator=(const DSHTTPRequester&) = delete;

    // Request set-up. The user-agent and host texts are whole header lines
    // written verbatim; the version is given without "HTTP/" (default "1.0").
    void set_method(const char* method);
    void set_uri(const char* uri);
    void set_version(const char* version);
    void set_useragent(const char* line);
    void set_host(const char* line);
    // A proxy request is sent on the connection as it is (no do_connect
    // first) and its response always keeps the connection alive.
    void set_proxy_request(bool proxy) { m_proxyRequest = proxy; }
    // Replace an existing header / cookie of that name (ignoring case), else append.
    bool add_request_header(const char* name, const char* value);
    bool add_request_cookie(const char* name, const char* value);
    void delete_request_header(const char* name);
    void delete_request_cookie(const char* name);

    // One step of sending; body (zero-terminated text) may be null.
    int do_request(DSHTTPConnection* conn, const char* body);
    // do_request until it is no longer in progress or timeoutSeconds passed
    // (then DSHTTP_IN_PROGRESS, with no error stored).
    int timed_request(DSHTTPConnection* conn, const char* body, int timeoutSeconds);
    // Raw bytes after the headers, straight on the TLS channel; its result code.
    int continue_request(DSHTTPConnection* conn, const char* data, unsigned int len,
                         unsigned long* sent);

    // Reads until the header block is complete. A time-out of 0 is one attempt;
    // a positive one bounds each silence, not the total time.
    int get_response_headers(DSHTTPConnection* conn, int timeoutSeconds);
    // The same, and the whole block must be in by overall: a peer that
    // trickles its headers a few bytes at a time is given up on then
    // (DSHTTP_ERROR, connection error ETIMEDOUT, the connection not reused).
    int get_response_headers(DSHTTPConnection* conn, int timeoutSeconds,
                             const tarvo::net::Deadline& overall);
    // Clears out and appends the body. Complete with state 0 once the whole
    // body is in; complete with state 3 when the time-out passed first.
    int get_response_body(DSHTTPConnection* conn, DSStr& out, int timeoutSeconds);
    // Bounds a body collected whole into a DSStr (bytes; 0, the default, is no
    // bound). A longer body, announced or received, is refused: DSHTTP_ERROR,
    // connection error EMSGSIZE, the connection not reused. Reading into a
    // caller's buffer is bounded by that buffer instead.
    void set_body_limit(int bytes) { m_bodyLimit = bytes; }
    // Body bytes still announced and not yet handed out; -1 when no length
    // was announced.
    int get_remaining_body_len() const { return m_remainingBody; }
    // One buffer-full per call: *received counts what was stored; in progress
    // while the buffer is full and more follows.
    int get_response_body(DSHTTPConnection* conn, char* buf, int capacity, int* received,
                          int timeoutSeconds);
    // One step: headers in state 2, body in state 3 (both with time-out 0).
    int get_response(DSHTTPConnection* conn, DSStr& out);
    int timed_response(DSHTTPConnection* conn, DSStr& out, int timeoutSeconds);

    int get_response_code() const { return m_responseCode; }
    // First match ignoring case, or null. Valid until the headers are cleared.
    char* get_response_header_value(const char* name);
    // All matches in arrival order, at most max; returns the count.
    int get_all_response_header_values(const char* name, char** values, int max);
    int get_buffered_resp_len() const { return byte_buffer_remaining(&m_responseBuffer); }
    void clear_response_headers();
    // Idle again; clears the response headers and the request cookies.
    void clear_response_state();

    int get_state() const { return m_state; }
    int get_error(int* code) const;
    bool wants_reads() const { return m_wantsReads; }
    bool wants_writes() const { return m_wantsWrites; }
    void set_wants_reads(bool b) { m_wantsReads = b; }
    void set_wants_writes(bool b) { m_wantsWrites = b; }

    void log_all_request_headers();
    void log_all_response_headers();

  protected:
    // The transport seam: by default the connection's timed_send / timed_recv
    // with a time-out of 0 (one non-blocking attempt). Kept virtual so the
    // parser can be driven by bytes that never crossed a socket (fuzzing).
    virtual int send_once(DSHTTPConnection* conn, const char* data, int len, int* sent);
    virtual int recv_once(DSHTTPConnection* conn, char* buf, int len, int* received);

  private:
    int state_start_request(DSHTTPConnection* conn, const char* body);
    int state_send_request(DSHTTPConnection* conn);
    bool compose_request(const char* body);
    // Scans for the end of the header block; 1 found, 0 need more, -1 over bounds.
    int scan_header_block(int* blockLen, int* sepLen);
    bool scan_over_bound() const;
    bool parse_header_block(char* block, int len);
    void finish_headers(DSHTTPConnection* conn, int blockLen, int sepLen);
    int read_body(DSHTTPConnection* conn, DSStr* out, char* buf, int capacity, int* received,
                  int timeoutSeconds);
    template <typename Step>
    int timed_loop(DSHTTPConnection* conn, int timeoutSeconds, Step step);
    void log_headers(const char* title, DSList* list);
    void set_error(int kind, int code) {
        m_errKind = kind;
        m_errCode = code;
    }
    void set_connection_error(DSHTTPConnection* conn);
    // Ends the exchange with a connection error whose rest may still be on
    // the wire: idle again, nothing buffered kept, the connection not reused.
    int abandon(DSHTTPConnection* conn, int code);

    DSUtilMemPool* m_pool;
    bool m_ownsPool;
    DSList* m_requestHeaders;
    DSList* m_responseHeaders;
    DSList* m_requestCookies;
    int m_responseCode = 0;
    bool m_http11 = false;
    bool m_proxyRequest = false;
    int m_state = DSHTTP_REQ_IDLE;
    byte_buffer m_requestBuffer;
    byte_buffer m_responseBuffer;
    char* m_method = nullptr;
    char* m_uri = nullptr;
    char* m_version = nullptr;
    char* m_userAgent = nullptr;
    char* m_host = nullptr;
    int m_errKind = 0;
    int m_errCode = 0;
    bool m_wantsReads = false;
    bool m_wantsWrites = false;
    int m_remainingBody = -1;
    int m_contentLength = 0;
    int m_bodyReceived = 0;
    int m_bodyLimit = 0;
    int m_bodyHandedOut = 0;  // body bytes given to callers so far
    // Where the header-block scan resumes, and the lines it has passed so far.
    int m_scanOffset = 0;
    int m_scanLines = 0;
};
