// Fetches one file from a gateway through the platform launcher's
// DownloadFile (download into the private download folder, then a move into
// place), COUNT times, and prints the timings, for bench_download.sh to set
// beside DSDownloadHelper and curl -o downloading the same body.
//
//   bench_launcher_download HOST:PORT PATH DSTFILE COUNT CERT_SHA256
//
// The gateway must serve PATH as "application/java-archive". It is admitted
// by its certificate hash, as a launch admits it. Output: one
// "fetch <seconds> <bytes>" line per download, then "maxrss_kib <n>" from
// getrusage.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launch/osxapplauncher.h"
#include "platform/trust.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST:PORT PATH DSTFILE COUNT CERT_SHA256\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const char* path = argv[2];
    const char* out = argv[3];
    const int count = std::atoi(argv[4]);
    tarvo::trust::RecordCertificateHash(server.substr(0, server.rfind(':')), argv[5]);
    CmdLine cmd;
    cmd.ParseParam("Host", true);
    cmd.ParseParam(server.c_str(), false);
    OSXAppLauncher launcher(false, &cmd);
    for (int i = 0; i < count; ++i) {
        std::remove(out);
        const auto start = std::chrono::steady_clock::now();
        bool verify = false;
        const bool ok = launcher.DownloadFile(path, out, verify, nullptr);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct stat st {};
        if (!ok || stat(out, &st) != 0) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        std::printf("fetch %.6f %lld\n", took, static_cast<long long>(st.st_size));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("maxrss_kib %ld\n", usage.ru_maxrss);
    return 0;
}
