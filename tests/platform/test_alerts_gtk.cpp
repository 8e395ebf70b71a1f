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
#include "tests/platform/gtk_dialog_scenario.h"
#include "tests/platform/gtk_inspector.h"

namespace {

namespace alerts = tarvo::alerts;
namespace mq = tarvo::main_queue;
using tarvo::test::Action;
using tarvo::test::CollectTexts;
using tarvo::test::DialogScenario;
using tarvo::test::LooksDrawn;
using tarvo::test::Shot;
using tarvo::test::TakeShot;
using tarvo::test::WidgetTexts;

// The one-button alert these tests show. Its text and informative text are expected as the
// dialog's two labels, in that order.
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

// The scenario's journal must be empty when the dialog was answered. Afterwards it must hold the
// alert's return first, then the work posted from a worker, then the work posted from the main
// thread.
void ExpectQueuedWorkRanAfterTheDialog(const DialogScenario& s) {
    EXPECT_EQ(s.journalWhenAnswered, 0u) << "queued work ran inside the modal dialog";
    EXPECT_EQ(s.journal, (std::vector<std::string>{"alert returned", "from a worker",
                                                   "from the main thread"}));
}

// With no action or button chosen, the answered dialog makes RunModal return 0. LooksDrawn needs a
// light background over 40 % of the shot and some dark pixels.
TEST(GtkAlerts, OkAlertShowsItsTextsAndItsButtonAnswers) {
    DialogScenario s;
    s.shotName = "alert-ok.png";
    EXPECT_EQ(s.Run([&] { return alerts::RunModal(OkAlert()); }), 0);
    ASSERT_TRUE(s.found) << "no message dialog appeared";
    EXPECT_EQ(s.title, "Tarvo Application Launcher");
    EXPECT_EQ(s.texts.labels,
              (std::vector<std::string>{"Tarvo Application Launcher", OkAlert().informative}));
    EXPECT_EQ(s.texts.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(LooksDrawn(s.shot)) << "background " << s.shot.background << ", dark "
                                    << s.shot.dark << ", " << s.shot.width << "x" << s.shot.height;
    ExpectQueuedWorkRanAfterTheDialog(s);
}

// Closing the window answers -1, the same result as the scripted presenter's close.
TEST(GtkAlerts, ClosingTheWindowIsNotTheButton) {
    DialogScenario s;
    s.action = Action::Close;
    s.shotName = "alert-closed.png";
    EXPECT_EQ(s.Run([&] { return alerts::RunModal(OkAlert()); }), -1);
    ASSERT_TRUE(s.found);
    ExpectQueuedWorkRanAfterTheDialog(s);
}

// Button index 2 is No, the third. Markup, the entity and the printf signs must appear as plain
// text, with 0xff as the replacement character. Neither labels nor buttons may parse markup or
// underscores.
TEST(GtkAlerts, TextsAreShownLiterally) {
    alerts::Alert alert = OkAlert();
    alert.style = alerts::Style::Informational;
    alert.text = "Connect to <b>gw.example</b>?";
    alert.informative = "100%s done %n &amp; <i>x</i>\n\nServer: bad \xff byte";
    alert.buttons = {"_Always", "Yes", "No"};
    DialogScenario s;
    s.button = 2;
    s.shotName = "alert-three-buttons.png";
    EXPECT_EQ(s.Run([&] { return alerts::RunModal(alert); }), 2);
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
    // The progress window is mapped with the file name as its title as soon as BeginProgress
    // returns.
    GtkWidget* window = tarvo::test::FindMappedWindow(name);
    ASSERT_NE(window, nullptr) << "no progress window";

    bool queuedRan = false;
    // Work posted from a worker must wait for mq::Run, and queuedRan shows whether any update ran
    // it.
    std::thread([&] { mq::Post([&] { queuedRan = true; }); }).join();

    // Updates keep the window drawn (each one lets GTK paint) without running
    // the queued work.
    Shot shot;
    // Two fifths of 4194304 is 1677721 bytes, so the bar should show 0.4. Updates rise in 256 KiB
    // steps, 120 ms apart, until a shot shows the window drawn with over 1 % blue; the loop gives
    // up after 60 rounds.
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
    // After the close the window is unmapped, yet the bar still takes this final update to
    // fraction 1.0.
    alerts::UpdateProgress(total, total);
    EXPECT_EQ(tarvo::test::FindMappedWindow(name), nullptr);
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 1.0, 0.001);
    alerts::EndProgress();

    // Terminate then Run returns 0, and only by then has the posted work run.
    mq::Terminate(0);
    EXPECT_EQ(mq::Run(), 0);
    EXPECT_TRUE(queuedRan);
}

}  // namespace

int main(int argc, char** argv) {
    return tarvo::test::RunDisplayTests(argc, argv);
}
