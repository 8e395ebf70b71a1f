/* Times whole launches for bench_launch.sh: starts PROGRAM ARGS... RUNS times,
 * one after the other, and for each prints one line
 *
 *     <microseconds to TEXT in RECORD> <microseconds to exit> <exit status>
 *
 * where the first figure is the time from starting the process until RECORD
 * (a file the program's work appends to) holds TEXT once more than it did
 * before the start. The record is watched with inotify, not polled, so the
 * figure carries no polling delay (a 5 ms poll only notices the exit). A run that does not reach
 * TEXT within 30 s prints -1 for it.
 *
 *     launch_to_record RUNS RECORD TEXT PROGRAM [ARGS...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long NowUs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* How many times text occurs in the file at path (0 when it is missing). */
static int Occurrences(const char* path, const char* text) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return 0;
    }
    static char buffer[1 << 20];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    int count = 0;
    for (const char* at = strstr(buffer, text); at != NULL; at = strstr(at + 1, text)) {
        ++count;
    }
    return count;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s RUNS RECORD TEXT PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    const char* record = argv[2];
    const char* text = argv[3];
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", record);
    dirname(folder);

    for (int run = 0; run < runs; ++run) {
        const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notify < 0 ||
            inotify_add_watch(notify, folder,
                              IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
            perror("inotify");
            return 1;
        }
        const int before = Occurrences(record, text);
        const long long start = NowUs();
        pid_t pid;
        if (posix_spawn(&pid, argv[4], NULL, NULL, argv + 4, environ) != 0) {
            perror("posix_spawn");
            return 1;
        }
        long long reached = -1;
        int status = 0;
        int exited = 0;
        long long ended = -1;
        while (reached < 0 && NowUs() - start < 30000000) {
            if (Occurrences(record, text) > before) {
                reached = NowUs() - start;
                break;
            }
            if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
                exited = 1;
                ended = NowUs() - start;
                /* Whatever the program wrote is in the file by now. */
                if (Occurrences(record, text) > before) {
                    reached = ended;
                }
                break;
            }
            struct pollfd p = {notify, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                char events[4096];
                while (read(notify, events, sizeof events) > 0) {
                }
            }
        }
        close(notify);
        if (!exited) {
            waitpid(pid, &status, 0);
            ended = NowUs() - start;
        }
        printf("%lld %lld %d\n", reached, ended,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        fflush(stdout);
    }
    return 0;
}
