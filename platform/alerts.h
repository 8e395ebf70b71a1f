// Modal alerts and the download progress display.
//
// An alert is shown by the first presenter that can reach the user:
//
// 1. In builds with test hooks only: a script, when TARVO_TEST_ALERT_ANSWERS
//    or TARVO_TEST_ALERT_TRANSCRIPT is set (below).
// 2. A GTK 3 message dialog, when GTK can open the display.
// 3. A prompt on the controlling terminal (/dev/tty), with numbered buttons.
// 4. Nobody: the alert is logged and counts as not answered.
//
// Texts are shown literally, whatever they contain: no printf format, no
// markup, no mnemonic underscores; on the terminal, control characters other
// than line feed and tab are shown escaped ("\x1B"), and text that is not valid
// UTF-8 shows U+FFFD. Nothing is ever read from standard input or written to
// standard output: those may be the browser extension's message channel.
//
// Alerts and progress belong to the main thread (main_queue.h). While an alert
// is up, or a progress update runs, work queued with main_queue::Post waits;
// it runs afterwards, in order.
//
// The script (test hooks only):
// - TARVO_TEST_ALERT_ANSWERS names a file with one answer per alert, in order:
//   the number of a button as the terminal shows it (1 for the first button),
//   or "close" for an alert closed without a button. Empty lines and lines
//   starting with "#" are skipped. The file is read again when the variable
//   names another file. An exhausted script answers like a closed alert.
// - TARVO_TEST_ALERT_TRANSCRIPT names a file to which each alert and each
//   progress step is appended as it happens, one "name: value" line per field
//   and an empty line after each alert, texts escaped as on the terminal with
//   line feed and tab escaped too ("\n", "\t"):
//
//       alert
//       style: warning
//       title: Tarvo Application Launcher
//       text: Tarvo Application Launcher
//       informative: The setup client could not be installed.
//       button 1: OK
//       answer: 1                   ("close" when closed or unanswered)
//
//   The certificate trust panel (platform/trust_panel.h) is recorded as
//
//       trust panel
//       title: ... / text: ... / informative: ...
//       subject: ... / issuer: ... / valid from: ... / valid until: ...
//       sha-256: ... / reason: ...
//       button 1: OK                (accept)
//       button 2: Cancel            (refuse)
//       answer: 1                   ("close" when closed or unanswered)
//
//   and takes "accept" and "refuse" as answers besides 1, 2 and "close".
//
//       progress begin: TSSetupClientInstaller.ext.osx
//       progress: 1048576 of 4194304      (total -1 when unknown)
//       progress end: 4194304 of 4194304
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::alerts {

enum class Style {
    Informational,
    Warning,
};

struct Alert {
    Style style = Style::Warning;
    std::string title;                 // window title
    std::string text;                  // the message, in bold
    std::string informative;           // the explanation below it; may be empty
    std::vector<std::string> buttons;  // in order; at least one
    // The button that Return picks in the dialog; -1 for none. A lone button
    // is always the default. The terminal takes Enter only for a lone button.
    int defaultButton = -1;
};

// Shows one modal alert on the main thread and returns the index of the button
// that ended it (0 for the first). -1 when it ended any other way: closed,
// Escape, end of input, no button given, no presenter, or a call from another
// thread (nothing is shown then).
int RunModal(const Alert& alert);

// A progress display for one download at a time: a small window with a bar,
// or one terminal line redrawn in place. The window can be closed; that hides
// it and does not stop the download. Calls from another thread are handed to
// the main thread (updates coalesced) and shown when it gets to them.
void BeginProgress(const std::string& fileName);
// bytes received so far of total (-1 when the total is unknown); fits
// urldownload::ProgressFn.
void UpdateProgress(uint64_t bytes, int64_t total);
void EndProgress();

}  // namespace tarvo::alerts
