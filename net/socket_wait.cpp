/*
 * Deadline stores a steady_clock instant and reports whether it has passed and how long remains.
 * WaitSocket hands that remaining time to poll and reissues the poll after each interruption until
 * the deadline passes.
 */
#include "net/socket_wait.h"

#include <poll.h>

#include <climits>

namespace tarvo::net {

Deadline Deadline::InSeconds(int seconds) {
    // A non-positive count gives a deadline that has already passed.
    return In(std::chrono::seconds(seconds > 0 ? seconds : 0));
}

Deadline Deadline::In(std::chrono::milliseconds span) {
    return Deadline(Clock::now() + span);
}

Deadline Deadline::Never() {
    return Deadline(Clock::time_point::max());
}

bool Deadline::passed() const {
    return Clock::now() >= m_at;
}

int Deadline::remainingMs() const {
    const Clock::time_point now = Clock::now();
    if (now >= m_at) {
        return 0;
    }
    // Rounded up, so a wait never ends just short of the deadline and is
    // followed by a pointless zero-length one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - now).count();
    // For Never() the remaining time is capped at INT_MAX milliseconds, about 24.8 days per poll.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int WaitSocket(int fd, bool reads, bool writes, const Deadline& deadline) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((reads ? POLLIN : 0) | (writes ? POLLOUT : 0) | POLLPRI);
    for (;;) {
        const int rc = poll(&p, 1, deadline.remainingMs());
        // An interrupted poll is retried with the time left; once the deadline has passed it
        // returns 0, the same result as a timeout.
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
        if (deadline.passed()) {
            return 0;
        }
    }
}

}  // namespace tarvo::net
