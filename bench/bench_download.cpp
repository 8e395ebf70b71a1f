// Downloads one file from a gateway through DSDownloadHelper, COUNT times,
// and prints the timings, for bench_download.sh to set beside curl -o
// downloading the same URL.
//
//   bench_download HOST:PORT PATH OUTFILE COUNT CERT_SHA256 [CONTENT_TYPE]
//
// The gateway is admitted by its certificate hash, as a launch admits it.
// CONTENT_TYPE is the expected one (default "application/octet-stream").
// Output: one "fetch <seconds> <bytes>" line per download, then
// "maxrss_kib <n>" from getrusage.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/trust.h"
#include "setup/dsDownloadHelper.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST:PORT PATH OUTFILE COUNT CERT_SHA256 [CONTENT_TYPE]\n",
                     argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const char* path = argv[2];
    const char* out = argv[3];
    const int count = std::atoi(argv[4]);
    const char* type = argc > 6 ? argv[6] : "application/octet-stream";
    tarvo::trust::RecordCertificateHash(server.substr(0, server.rfind(':')), argv[5]);
    for (int i = 0; i < count; ++i) {
        std::remove(out);
        const auto start = std::chrono::steady_clock::now();
        DSDownloadHelper helper;
        const int rc = helper.download(server.c_str(), path, out, type, nullptr);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct stat st {};
        if (rc != DSDOWNLOAD_OK || stat(out, &st) != 0) {
            std::fprintf(stderr, "download failed (%d)\n", rc);
            return 1;
        }
        std::printf("fetch %.6f %lld\n", took, static_cast<long long>(st.st_size));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("maxrss_kib %ld\n", usage.ru_maxrss);
    return 0;
}
