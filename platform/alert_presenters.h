// The ways an alert can reach the user (alerts.h picks one). Internal to the
// alerts unit; every call comes from the main thread with queued work held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/alerts.h"
#include "platform/trust_panel.h"

namespace tarvo::alerts::detail {

class Presenter {
  public:
    virtual ~Presenter() = default;
    // The index of the button that ended the alert, or -1; nullopt when this
    // presenter could not show it at all.
    virtual std::optional<int> Show(const Alert& alert) = 0;
    // The certificate trust panel: 0 accepted, 1 refused, -1 ended any other
    // way; nullopt when this presenter could not show it at all.
    virtual std::optional<int> ShowTrustPanel(const trustpanel::Panel& panel) = 0;
    // False when this presenter cannot show progress now.
    virtual bool BeginProgress(const std::string& fileName) = 0;
    virtual void UpdateProgress(uint64_t bytes, int64_t total) = 0;
    virtual void EndProgress() = 0;
};

// The script of TARVO_TEST_ALERT_ANSWERS / TARVO_TEST_ALERT_TRANSCRIPT when
// either is set; null otherwise and in builds without test hooks.
Presenter* ScriptPresenter();
// GTK dialogs when GTK could open the display (tried once); null otherwise.
Presenter* GtkPresenter();
// Prompts on /dev/tty, opened for each use.
Presenter* TerminalPresenter();

}  // namespace tarvo::alerts::detail
