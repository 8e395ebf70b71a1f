// A user in front of a GTK alert, for tests on the virtual display: waits
// for the dialog from inside its modal loop, reads its widget tree, posts work
// to the main queue (from a worker thread and from the main thread), saves a
// screenshot once the dialog is drawn, then answers it.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "tests/platform/gtk_inspector.h"

namespace tarvo::test {

// What the user does with the dialog once it is up and drawn.
enum class Action { Click, Close };

struct DialogScenario {
    Action action = Action::Click;
    int button = 0;
    std::string shotName;

    // Results.
    bool found = false;
    std::string title;
    WidgetTexts texts;
    Shot shot;
    std::vector<std::string> journal;  // queued work, in the order it ran
    size_t journalWhenAnswered = 99;

    // Progress of the watch.
    int ticks = 0;
    int drawnAt = -1;
    GtkWidget* dialog = nullptr;

    static gboolean Tick(gpointer data) { return static_cast<DialogScenario*>(data)->Step(); }

    gboolean Step() {
        ++ticks;
        if (dialog == nullptr) {
            dialog = tarvo::test::FindMappedWindow();
            if (dialog == nullptr) {
                return ticks < 200 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            }
            found = true;
            title = gtk_window_get_title(GTK_WINDOW(dialog));
            texts = CollectTexts(dialog);
            std::thread([this] {
                tarvo::main_queue::Post([this] { journal.push_back("from a worker"); });
            }).join();
            tarvo::main_queue::Post([this] { journal.push_back("from the main thread"); });
            return G_SOURCE_CONTINUE;
        }
        if (drawnAt < 0) {
            shot = TakeShot(dialog, "");
            if (LooksDrawn(shot) || ticks > 150) {
                shot = TakeShot(dialog, tarvo::test::ScreenshotPath(shotName));
                drawnAt = ticks;
            }
            return G_SOURCE_CONTINUE;
        }
        if (ticks < drawnAt + 6) {
            return G_SOURCE_CONTINUE;  // give queued work every chance to run too early
        }
        journalWhenAnswered = journal.size();
        if (action == Action::Click) {
            GtkWidget* target = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), button);
            if (target != nullptr) {
                gtk_button_clicked(GTK_BUTTON(target));
            }
        } else {
            gtk_window_close(GTK_WINDOW(dialog));  // a delete-event, as the window manager sends
        }
        return G_SOURCE_REMOVE;
    }

    // Shows the alert with show() while the watch runs; then lets queued
    // work run.
    template <class Show>
    int Run(Show show) {
        g_timeout_add(50, Tick, this);
        const int answer = show();
        journal.push_back("alert returned");
        tarvo::main_queue::Terminate(0);
        EXPECT_EQ(tarvo::main_queue::Run(), 0);
        return answer;
    }
};

// The main() of a test program for the virtual display.
int RunDisplayTests(int argc, char** argv);

}  // namespace tarvo::test
