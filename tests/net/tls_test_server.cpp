/*
 * Runs the fixture TLS server as a Python child process and provides raw loopback sockets for
 * tests. The constructor turns the options into command-line arguments, starts the child and waits
 * for the port line it prints. A port that is not positive makes ok() false. SilentListener binds
 * an ephemeral loopback port and listens without ever accepting. ConnectLoopback opens a plain
 * client connection.
 */
#include "tests/net/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tarvo::test {

TlsTestServer::TlsTestServer(const TlsServerOptions& options) {
    // "-u" keeps Python's output unbuffered, so each line reaches the pipe as soon as it is
    // printed.
    std::vector<std::string> args = {TARVO_TEST_PYTHON3,
                                     "-u",
                                     TARVO_TLS_SERVER_SCRIPT,
                                     "--cert",
                                     options.certPath,
                                     "--key",
                                     options.keyPath,
                                     "--mode",
                                     options.mode,
                                     "--count",
                                     std::to_string(options.count),
                                     "--tls",
                                     options.tls};
    if (!options.clientCa.empty()) {
        args.push_back("--client-ca");
        args.push_back(options.clientCa);
    }
    m_child = std::make_unique<ChildWithOutput>(std::move(args));
    // Waits up to 20000 ms for the child to report its port.
    m_port = m_child->ReadPortLine(20000);
}

TlsTestServer::~TlsTestServer() = default;

std::string TlsTestServer::ReadLine(int timeoutMs) {
    return m_child->ReadLine(timeoutMs);
}

// Port zero in addr lets the kernel choose, and getsockname reads the choice back. If any step
// fails, m_port stays 0.
SilentListener::SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(m_fd, 16) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        m_port = ntohs(addr.sin_port);
    }
}

SilentListener::~SilentListener() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

int ConnectLoopback(int port, bool nonBlocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    if (nonBlocking) {
        // The flag is set after connect, so the connect itself still blocks.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

}  // namespace tarvo::test
