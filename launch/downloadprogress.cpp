/*
 * Ties the progress display to one object: the callback begins the display on its first update,
 * and the destructor ends it only if it was begun.
 */
#include "launch/downloadprogress.h"

#include <utility>

#include "platform/alerts.h"

DownloadProgress::DownloadProgress(std::string fileName) : m_fileName(std::move(fileName)) {}

DownloadProgress::~DownloadProgress() {
    if (m_begun.load()) {
        tarvo::alerts::EndProgress();
    }
}

DSDownloadProgressFn DownloadProgress::Callback() {
    return [this](uint64_t received, int64_t total) { Update(received, total); };
}

void DownloadProgress::Update(uint64_t received, int64_t total) {
    if (!m_begun.exchange(true)) {
        tarvo::alerts::BeginProgress(m_fileName);
    }
    tarvo::alerts::UpdateProgress(received, total);
}
