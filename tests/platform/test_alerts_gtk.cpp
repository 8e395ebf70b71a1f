// Alerts and progress as GTK windows, on a virtual display: the test looks
// at the real widget tree and a screenshot, answers the dialog the way a user
// would, and checks that work queued for the main thread meanwhile waits for
// the dialog to close.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/alerts.h"
#include "platform/main_queue.h"
#include "tests/platform/gtk_inspector.h"

namespace {

namespace alerts = tarvo::alerts;
namespace mq = tarvo::main_queue;
using tarvo::test::CollectTexts;
using tarvo::test::LooksDrawn;
using tarvo::test::Shot;
using tarvo::test::TakeShot;
using tarvo::test::WidgetTexts;

// What the user does with the dialog once it is up and drawn.
enum class Action { Click, Close };

// Watches for the dialog from inside its modal loop: reads it, posts work to
// the main queue (from a worker thread and from the main thread), takes the
// screenshot once it is drawn, then answers it.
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
                mq::Post([this] { journal.push_back("from a worker"); });
            }).join();
            mq::Post([this] { journal.push_back("from the main thread"); });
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

    // Shows alert with the watch running; then lets queued work run.
    int Run(const alerts::Alert& alert) {
        g_timeout_add(50, Tick, this);
        const int answer = alerts::RunModal(alert);
        journal.push_back("alert returned");
        mq::Terminate(0);
        EXPECT_EQ(mq::Run(), 0);
        return answer;
    }
};

alerts::Alert OkAlert() {
    alerts::Alert alert;
    alert.title = "Tarvo Application Launcher";
    alert.text = "Tarvo Application Launcher";
    alert.informative =
        "The application could not be started. The setup component could not be installed or "
        "reached, or the server could not be reached.";
    alert.buttons = {"OK"};
    return alert;
}

void ExpectQueuedWorkRanAfterTheDialog(const DialogScenario& s) {
    EXPECT_EQ(s.journalWhenAnswered, 0u) << "queued work ran inside the modal dialog";
    EXPECT_EQ(s.journal, (std::vector<std::string>{"alert returned", "from a worker",
                                                   "from the main thread"}));
}

TEST(GtkAlerts, OkAlertShowsItsTextsAndItsButtonAnswers) {
    DialogScenario s;
    s.shotName = "alert-ok.png";
    EXPECT_EQ(s.Run(OkAlert()), 0);
    ASSERT_TRUE(s.found) << "no message dialog appeared";
    EXPECT_EQ(s.title, "Tarvo Application Launcher");
    EXPECT_EQ(s.texts.labels,
              (std::vector<std::string>{"Tarvo Application Launcher", OkAlert().informative}));
    EXPECT_EQ(s.texts.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(LooksDrawn(s.shot)) << "background " << s.shot.background << ", dark "
                                    << s.shot.dark << ", " << s.shot.width << "x" << s.shot.height;
    ExpectQueuedWorkRanAfterTheDialog(s);
}

TEST(GtkAlerts, ClosingTheWindowIsNotTheButton) {
    DialogScenario s;
    s.action = Action::Close;
    s.shotName = "alert-closed.png";
    EXPECT_EQ(s.Run(OkAlert()), -1);
    ASSERT_TRUE(s.found);
    ExpectQueuedWorkRanAfterTheDialog(s);
}

TEST(GtkAlerts, TextsAreShownLiterally) {
    alerts::Alert alert = OkAlert();
    alert.style = alerts::Style::Informational;
    alert.text = "Connect to <b>gw.example</b>?";
    alert.informative = "100%s done %n &amp; <i>x</i>\n\nServer: bad \xff byte";
    alert.buttons = {"_Always", "Yes", "No"};
    DialogScenario s;
    s.button = 2;
    s.shotName = "alert-three-buttons.png";
    EXPECT_EQ(s.Run(alert), 2);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.texts.labels,
              (std::vector<std::string>{"Connect to <b>gw.example</b>?",
                                        "100%s done %n &amp; <i>x</i>\n\nServer: bad \xef\xbf\xbd "
                                        "byte"}));
    EXPECT_EQ(s.texts.buttons, (std::vector<std::string>{"_Always", "Yes", "No"}));
    EXPECT_FALSE(s.texts.anyMarkup);
    EXPECT_FALSE(s.texts.anyMnemonic);
    EXPECT_TRUE(LooksDrawn(s.shot));
    ExpectQueuedWorkRanAfterTheDialog(s);
}

TEST(GtkProgress, AWindowWithABarThatClosingOnlyHides) {
    const char* name = "TSSetupClientInstaller.ext.osx";
    const int64_t total = 4 << 20;
    alerts::BeginProgress(name);
    GtkWidget* window = tarvo::test::FindMappedWindow(name);
    ASSERT_NE(window, nullptr) << "no progress window";

    bool queuedRan = false;
    std::thread([&] { mq::Post([&] { queuedRan = true; }); }).join();

    // Updates keep the window drawn (each one lets GTK paint) without running
    // the queued work.
    Shot shot;
    const uint64_t shown = total * 2 / 5;
    uint64_t bytes = 0;
    for (int i = 0; i < 60 && !(bytes == shown && LooksDrawn(shot) && shot.accent > 0.01); ++i) {
        bytes = std::min<uint64_t>(shown, bytes + (256 << 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        alerts::UpdateProgress(bytes, total);
        shot = TakeShot(window, "");
    }
    shot = TakeShot(window, tarvo::test::ScreenshotPath("progress.png"));
    EXPECT_TRUE(LooksDrawn(shot)) << shot.background << " " << shot.dark;
    EXPECT_GT(shot.accent, 0.01) << "no filled bar";
    EXPECT_FALSE(queuedRan) << "queued work ran inside a progress update";

    GtkWidget* bar = tarvo::test::FindDescendant(window, GTK_TYPE_PROGRESS_BAR);
    ASSERT_NE(bar, nullptr);
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.4, 0.01);
    EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar)),
                 "1.7\u00a0MB / 4.2\u00a0MB");  // GLib keeps number and unit together
    EXPECT_NE(CollectTexts(window).labels.front().find(name), std::string::npos);

    // The user closes the window: it goes away, the download goes on.
    gtk_window_close(GTK_WINDOW(window));
    alerts::UpdateProgress(total, total);
    EXPECT_EQ(tarvo::test::FindMappedWindow(name), nullptr);
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 1.0, 0.001);
    alerts::EndProgress();

    mq::Terminate(0);
    EXPECT_EQ(mq::Run(), 0);
    EXPECT_TRUE(queuedRan);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without a controlling terminal a missing display cannot turn into a
    // prompt that waits for input: the alerts would fail instead.
    setsid();
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "No DISPLAY: run this program through run_with_display.sh\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
