// OrvelHelper's OK alert as a GTK dialog in the user's language, read from
// the widget tree and answered the way a user would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/OrvelHelper.h"
#include "tests/platform/gtk_dialog_scenario.h"

namespace {

using tarvo::test::Action;
using tarvo::test::DialogScenario;

// The language is chosen once per process, when the catalog is loaded.
OrvelHelper* SpanishHelper() {
    setenv("LANGUAGE", "es", 1);
    return OrvelHelper::sharedOrvelHelper();
}

TEST(OrvelOkAlert, ShowsTheProgramNameTheMessageAndOkInTheUsersLanguage) {
    OrvelHelper* helper = SpanishHelper();
    DialogScenario s;
    s.shotName = "orvel-ok-es.png";
    EXPECT_EQ(s.Run([&] {
        return helper->DisplayOKAlerttoUserwithMessage(kMsgSetupClientFailed) ? 0 : -1;
    }),
              0);
    ASSERT_TRUE(s.found) << "no message dialog appeared";
    const std::string message = helper->getLocStrForResourceId(kMsgSetupClientFailed);
    EXPECT_EQ(message.rfind("No se pudo iniciar la aplicaci\xc3\xb3n.", 0), 0u) << message;
    EXPECT_EQ(s.title, "Tarvo Application Launcher");
    EXPECT_EQ(s.texts.labels, (std::vector<std::string>{"Tarvo Application Launcher", message}));
    EXPECT_EQ(s.texts.buttons, std::vector<std::string>{"Aceptar"});
    EXPECT_TRUE(tarvo::test::LooksDrawn(s.shot));
    EXPECT_EQ(s.journalWhenAnswered, 0u) << "queued work ran inside the modal dialog";
}

TEST(OrvelOkAlert, ClosingItIsNo) {
    OrvelHelper* helper = SpanishHelper();
    DialogScenario s;
    s.action = Action::Close;
    s.shotName = "orvel-closed-es.png";
    EXPECT_EQ(
        s.Run([&] { return helper->DisplayOKAlerttoUserwithMessage(kMsgNoJavaRuntime) ? 0 : -1; }),
        -1);
    ASSERT_TRUE(s.found);
}

}  // namespace

int main(int argc, char** argv) {
    return tarvo::test::RunDisplayTests(argc, argv);
}
