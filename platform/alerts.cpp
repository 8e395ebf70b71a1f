/*
 * Routes alerts and download progress to the first available presenter: the test script, then GTK,
 * then the terminal. Alerts run only on the main thread, and every presenter call sits inside a
 * ModalScope. Progress calls from other threads are posted to the main queue, and updates are
 * merged so at most one hand-over waits. The progress presenter is kept in g_progress from begin
 * to end, so updates and the end reach the one that began.
 */
#include "platform/alerts.h"

#include <mutex>

#include "foundation/dslog.h"
#include "platform/alert_presenters.h"
#include "platform/main_queue.h"

namespace tarvo::alerts {

namespace {

constexpr const char* kModule = "alerts";

using detail::Presenter;

// The presenters in the order they are tried for an alert.
std::optional<int> ShowWithFirstAvailable(const Alert& alert) {
    // The first non-null presenter decides; its nullopt is returned, not retried on the next
    // presenter.
    if (Presenter* script = detail::ScriptPresenter()) {
        return script->Show(alert);
    }
    if (Presenter* gtk = detail::GtkPresenter()) {
        return gtk->Show(alert);
    }
    return detail::TerminalPresenter()->Show(alert);
}

// The presenter showing the current download, from BeginProgress to
// EndProgress. Main thread.
Presenter* g_progress = nullptr;

void BeginOnMain(const std::string& fileName) {
    main_queue::ModalScope modal;
    // A new download ends any one still shown, so at most one progress display exists.
    if (g_progress != nullptr) {
        g_progress->EndProgress();
        g_progress = nullptr;
    }
    Presenter* presenter = detail::ScriptPresenter();
    if (presenter == nullptr) {
        presenter = detail::GtkPresenter();
    }
    if (presenter == nullptr) {
        presenter = detail::TerminalPresenter();
    }
    // A presenter that cannot show progress leaves g_progress null, and later updates and the end
    // then do nothing.
    if (presenter->BeginProgress(fileName)) {
        g_progress = presenter;
    }
    if (g_progress == nullptr) {
        DSLOG(DSLOG_INFO, kModule, "No display and no terminal to show the progress of %s",
              fileName.c_str());
    }
}

void UpdateOnMain(uint64_t bytes, int64_t total) {
    if (g_progress != nullptr) {
        main_queue::ModalScope modal;
        g_progress->UpdateProgress(bytes, total);
    }
}

void EndOnMain() {
    if (g_progress != nullptr) {
        main_queue::ModalScope modal;
        g_progress->EndProgress();
        g_progress = nullptr;
    }
}

// Updates from another thread: only the latest value is handed over, and only
// one hand-over is queued at a time.
struct PendingUpdate {
    std::mutex lock;
    bool queued = false;
    uint64_t bytes = 0;
    int64_t total = -1;
};

PendingUpdate& Pending() {
    // Never freed, so the mutex is never destroyed while a worker may still lock it.
    static PendingUpdate* pending = new PendingUpdate;
    return *pending;
}

}  // namespace

#ifndef TARVO_TEST_HOOKS
// Installed programs never take their answers from the environment.
Presenter* detail::ScriptPresenter() {
    // Builds without TARVO_TEST_HOOKS never script, so alerts and progress go straight to GTK or
    // the terminal.
    return nullptr;
}
#endif

int RunModal(const Alert& alert) {
    // A worker thread never reaches GTK or the terminal; it gets -1, as a closed alert does.
    if (!main_queue::IsMainThread()) {
        DSLOG(DSLOG_ERROR, kModule, "Alert \"%s\" not shown: alerts belong to the main thread",
              alert.informative.c_str());
        return -1;
    }
    if (alert.buttons.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "Alert \"%s\" not shown: it has no button",
              alert.informative.c_str());
        return -1;
    }
    main_queue::ModalScope modal;
    const std::optional<int> answer = ShowWithFirstAvailable(alert);
    if (!answer.has_value()) {
        DSLOG(DSLOG_ERROR, kModule, "No display and no terminal: alert \"%s\" \"%s\" not shown",
              alert.text.c_str(), alert.informative.c_str());
        return -1;
    }
    const int index = *answer;
    // An index past the buttons becomes -1, so callers only see a valid button or -1.
    return index >= 0 && static_cast<size_t>(index) < alert.buttons.size() ? index : -1;
}

void BeginProgress(const std::string& fileName) {
    if (main_queue::IsMainThread()) {
        BeginOnMain(fileName);
    } else {
        // fileName is captured by value, since the caller's string may be gone when the main queue
        // runs this.
        main_queue::Post([fileName] { BeginOnMain(fileName); });
    }
}

void UpdateProgress(uint64_t bytes, int64_t total) {
    if (main_queue::IsMainThread()) {
        UpdateOnMain(bytes, total);
        return;
    }
    PendingUpdate& pending = Pending();
    std::lock_guard<std::mutex> guard(pending.lock);
    pending.bytes = bytes;
    pending.total = total;
    // Only the first update since the last hand-over posts a task; later ones just overwrite the
    // values. E.g. updates of 10, 20 and 30 bytes before the task runs show only 30.
    if (!pending.queued) {
        pending.queued = true;
        main_queue::Post([] {
            uint64_t b;
            int64_t t;
            {
                PendingUpdate& p = Pending();
                std::lock_guard<std::mutex> g(p.lock);
                // queued is cleared under the lock, together with the read, so an update after
                // this posts a new task and is not lost.
                p.queued = false;
                b = p.bytes;
                t = p.total;
            }
            // Called outside the lock so a worker is not blocked while the presenter draws.
            UpdateOnMain(b, t);
        });
    }
}

void EndProgress() {
    if (main_queue::IsMainThread()) {
        EndOnMain();
    } else {
        main_queue::Post(EndOnMain);
    }
}

}  // namespace tarvo::alerts
