// The extension's route on the channel's pipes: which arguments select it,
// what it returns to the shell, the header words, and what it leaves unread.
#include "launch/extensionroute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launch/orvelExtensionUtils.h"
#include "launch/osxapplauncher.h"
#include "tests/launch/launch_test_util.h"

namespace {

constexpr const char* kChromeOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// A frame as the browser sends it: four length bytes in host order, then a JSON object whose
// message is pasted in unescaped.
std::string Frame(const std::string& message) {
    const std::string body = "{\"message\": \"" + message + "\"}";
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
}

// The channel on two pipes: the test plays the browser.
class ExtensionRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.attached());
        // O_CLOEXEC keeps these ends from passing to any program started by exec.
        ASSERT_EQ(pipe2(m_toUs, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(m_fromUs, O_CLOEXEC), 0);
        // The route now reads the test's frames from m_toUs and answers into m_fromUs.
        SetExtensionChannel(m_toUs[0], m_fromUs[1]);
    }
    void TearDown() override {
        // Standard input and output go back before the pipes close.
        SetExtensionChannel(STDIN_FILENO, STDOUT_FILENO);
        for (int fd : {m_toUs[0], m_toUs[1], m_fromUs[0], m_fromUs[1]}) {
            close(fd);
        }
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(write(m_toUs[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the route wrote to the browser, and what it left unread.
    std::string Written() { return Drain(m_fromUs); }
    std::string Unread() { return Drain(m_toUs); }

    // Runs the route with these arguments. A launcher it makes is stored in m_current, and the
    // result is what goes back to the shell.
    std::optional<std::string> Route(std::vector<std::string> args) {
        ExtensionShellData shell{&m_cmd, &m_current, std::move(args),
                                 "net.tarvo.application_launcher"};
        return handleExtensionCmdStr(shell);
    }

    tarvo::test::TraceLogCapture m_log;
    CmdLine m_cmd;
    std::unique_ptr<OSXAppLauncher> m_current;

  private:
    static std::string Drain(int fds[2]) {
        // Closing the write end lets the read loop stop at end of file. /dev/null takes its slot
        // so the later close in TearDown still has a descriptor. O_NONBLOCK keeps read from
        // waiting if another copy of the write end is open.
        close(fds[1]);
        fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string out;
        char block[4096];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;) {
            out.append(block, static_cast<size_t>(n));
        }
        return out;
    }
    int m_toUs[2] = {-1, -1};
    int m_fromUs[2] = {-1, -1};
};

TEST_F(ExtensionRouteTest, WithoutExtensionArgumentTheInputIsNeverRead) {
    Send(Frame("WEBPAGE_HELLO_ORVEL"));
    // These arguments do not select the route, so the frame stays whole in the pipe, nothing is
    // answered and no launcher is made.
    EXPECT_FALSE(Route({"TarvoApplicationLauncher", "--extension", "extension:x"}));
    EXPECT_EQ(Unread(), Frame("WEBPAGE_HELLO_ORVEL"));
    EXPECT_EQ(Written(), "");
    EXPECT_EQ(m_current, nullptr);
}

// A message that is no header word is passed back as sent and keeps its launcher; the trace log
// never holds the launch text with its tokens.
TEST_F(ExtensionRouteTest, ALaunchStringIsReturnedUnchangedAndItsLauncherKept) {
    const std::string launch = tarvo::test::EncodeLaunch("-AppId\"lt\" -ServerTokens\"tok9Q\"");
    Send(Frame(launch));
    EXPECT_EQ(Route({"TarvoApplicationLauncher", "a-extension:b"}), launch);
    EXPECT_NE(m_current, nullptr);
    EXPECT_EQ(Written(), "");
    EXPECT_EQ(m_log.Contents().find(launch), std::string::npos);
}

// A header word is matched without regard to case or surrounding white space, but only as the
// whole message, as the leading x shows. In every case the result is the text as received.
TEST_F(ExtensionRouteTest, HeaderWordsSetTheirFlagsAndComeBackUntrimmed) {
    struct Case {
        std::string text;
        bool connect, install;
    } cases[] = {
        {"  orvelconnectafterupgrade\\t", true, false},
        {"ORVELInstallFinished", false, true},
        {"xORVELConnectAfterUpgrade", false, false},
        {"webpage_hello_orvel", false, false},  // another case is no hello
    };
    for (const Case& c : cases) {
        m_current.reset();
        Send(Frame(c.text));
        const auto returned = Route({"TarvoApplicationLauncher", kChromeOrigin});
        std::string expected = c.text;
        // The frame holds a backslash and a t inside the JSON string, which the parser reads as
        // one tab, so the expected text makes the same swap.
        if (const size_t tab = expected.find("\\t"); tab != std::string::npos) {
            expected.replace(tab, 2, "\t");
        }
        EXPECT_EQ(returned, expected);
        ASSERT_NE(m_current, nullptr) << c.text;
        EXPECT_EQ(m_current->IsConnectAfterUpgrade(), c.connect) << c.text;
        EXPECT_EQ(m_current->IsInstallFinishNotification(), c.install) << c.text;
    }
    EXPECT_EQ(Written(), "");
}

TEST_F(ExtensionRouteTest, FirefoxManifestArgumentSelectsTheRoute) {
    Send(Frame("ORVELInstallFinished"));
    // A manifest path ending in the host name, followed by an id, selects the route; another json
    // path with the same id does not.
    EXPECT_TRUE(
        Route({"TarvoApplicationLauncher",
               "/home/u/.mozilla/native-messaging-hosts/net.tarvo.application_launcher.json",
               "tarvo@example.net"}));
    Send(Frame("ORVELInstallFinished"));
    EXPECT_FALSE(Route({"TarvoApplicationLauncher", "/tmp/other.json", "tarvo@example.net"}));
}

TEST_F(ExtensionRouteTest, NoMessageStringMeansNoRequestAndNoAnswer) {
    // The length 2 is the size of the body, an object with no message member.
    const std::string body = "{}";
    const uint32_t n = 2;
    Send(std::string(reinterpret_cast<const char*>(&n), sizeof n) + body);
    EXPECT_FALSE(Route({"TarvoApplicationLauncher", kChromeOrigin}));
    EXPECT_EQ(Written(), "");
    EXPECT_TRUE(tarvo::test::HasRecord(
        m_log.Contents(), 3, "Orvel::setupHelper",
        "ORVEL launched is launched in extension mode but no message was received"));
}

}  // namespace
