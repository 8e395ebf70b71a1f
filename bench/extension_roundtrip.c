/* Times the browser's side of one hello round trip, RUNS times:
 *
 *   extension_roundtrip RUNS PROGRAM [ARGS...]
 *
 * Each run starts PROGRAM with pipes on its standard input and output, writes
 * the hello frame, reads the one answering frame and waits for the process to
 * end; prints the whole time of each run in microseconds, one per line. */
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int read_fully(int fd, void* buf, size_t want) {
    size_t done = 0;
    while (done < want) {
        ssize_t n = read(fd, (char*)buf + done, want - done);
        if (n <= 0) {
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s RUNS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    static const char hello[] = "{\"message\": \"WEBPAGE_HELLO_ORVEL\"}";
    const uint32_t n = (uint32_t)strlen(hello);
    char frame[64];
    memcpy(frame, &n, sizeof n);
    memcpy(frame + sizeof n, hello, n);
    for (int i = 0; i < runs; ++i) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return 1;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const double start = now_us();
        pid_t pid;
        if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) {
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        uint32_t length = 0;
        char reply[256];
        int ok = write(in[1], frame, sizeof n + n) == (ssize_t)(sizeof n + n) &&
                 read_fully(out[0], &length, sizeof length) == 0 && length < sizeof reply &&
                 read_fully(out[0], reply, length) == 0;
        int status = 0;
        waitpid(pid, &status, 0);
        const double elapsed = now_us() - start;
        close(in[1]);
        close(out[0]);
        if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        printf("%.0f\n", elapsed);
    }
    return 0;
}
