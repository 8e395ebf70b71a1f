// Shows the user how far one download has come, on the progress display of
// platform/alerts.h.
//
// The display appears with the first bytes of the body, so a request the
// gateway refuses (the installer chain tries names that may not exist) shows
// nothing, and it goes away when the object does.
#pragma once

#include <atomic>
#include <string>

#include "net/dsURLConnection.h"

class DownloadProgress {
  public:
    explicit DownloadProgress(std::string fileName);
    ~DownloadProgress();
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // The callback to hand to the download; it refers to this object, which
    // must outlive the download.
    DSDownloadProgressFn Callback();

  private:
    void Update(uint64_t received, int64_t total);

    std::string m_fileName;
    std::atomic<bool> m_begun{false};
};
