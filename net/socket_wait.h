// The one way the transport waits for a socket: a Deadline on the monotonic
// clock and a poll-based wait for read or write readiness, plus the loop that
// drives a resumable state machine (connection, request, response) step by
// step until it stops waiting or its deadline passes.
//
// Monotonic, so a changed wall clock can neither cut a wait short nor stretch
// it; poll, so a descriptor above FD_SETSIZE is as good as any other.
#pragma once

#include <cerrno>
#include <chrono>

namespace tarvo::net {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // seconds from now; 0 or less has already passed (one attempt, no wait).
    static Deadline InSeconds(int seconds);
    static Deadline In(std::chrono::milliseconds span);
    // A deadline that never passes.
    static Deadline Never();

    bool passed() const;
    // Milliseconds left (0 once passed), capped at what poll takes.
    int remainingMs() const;
    // The earlier of the two.
    Deadline earlier(const Deadline& other) const { return other.m_at < m_at ? other : *this; }

  private:
    explicit Deadline(Clock::time_point at) : m_at(at) {}
    Clock::time_point m_at;
};

// Waits until fd is ready for reading (reads) or writing (writes), or until the
// deadline passes. A pending error, a hang-up or urgent data count as ready,
// as they did in select's exception set; an interrupted wait resumes.
// Result: > 0 ready, 0 the deadline passed, < 0 failed with errno set (EBADF
// for a negative descriptor).
int WaitSocket(int fd, bool reads, bool writes, const Deadline& deadline);

// What a step that must wait is waiting for.
struct SocketWant {
    int fd = -1;
    bool reads = false;
    bool writes = false;
};

// How RunSteps ended: the last step's result, and whether the last wait ran
// out (waitTimedOut) or failed (waitErrno, non-zero).
struct StepOutcome {
    int result;
    bool waitTimedOut = false;
    int waitErrno = 0;
};

// Runs step() until it returns something other than inProgress or the
// deadline passes, waiting between steps for what want() (asked after every
// step) names. A wait that runs out or fails ends the loop with the last step
// result; so does a deadline that passes between steps.
template <typename Step, typename Want>
StepOutcome RunSteps(const Deadline& deadline, int inProgress, Step step, Want want) {
    StepOutcome out{step()};
    while (out.result == inProgress && !deadline.passed()) {
        const SocketWant w = want();
        const int ready = WaitSocket(w.fd, w.reads, w.writes, deadline);
        if (ready < 0) {
            out.waitErrno = errno != 0 ? errno : EIO;
            return out;
        }
        if (ready == 0) {
            out.waitTimedOut = true;
            return out;
        }
        out.result = step();
    }
    return out;
}

}  // namespace tarvo::net
