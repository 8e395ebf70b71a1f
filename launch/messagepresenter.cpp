#include "launch/messagepresenter.h"

#include <atomic>

namespace {

// Set once at start-up by the shell, read by whichever thread shows an error.
std::atomic<MessagePresenter*> g_presenter{nullptr};

}  // namespace

void SetSharedMessagePresenter(MessagePresenter* presenter) {
    g_presenter.store(presenter);
}

MessagePresenter* SharedMessagePresenter() {
    return g_presenter.load();
}
