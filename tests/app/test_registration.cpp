// Registration of the browsers' native-messaging manifests by the real
// program, in a scratch HOME and test root, from the deployment settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/deployment.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

// Runs the real launcher with --register and --unregister through posix_spawn and inspects what it
// leaves in the scratch home and test root. It checks the Chrome, Chromium and Firefox
// native-messaging manifests, read back with jansson, and the URL scheme handler's desktop file
// and default. Before each run, Settings writes the [BrowserExtension] section, because the
// manifests list the extension ids configured there. The fixture points the XDG data and config
// homes into the scratch home. The child gets those variables because environ is passed to
// posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;
using JsonRef = std::unique_ptr<json_t, void (*)(json_t*)>;

constexpr const char* kHost = "net.tarvo.application_launcher";
constexpr const char* kChromeId = "abcdefghijklmnopabcdefghijklmnop";

// Runs the program with args after its own path and standard output sent to /dev/null, and waits
// for it. Returns its exit code, or -1 if the spawn failed or the child did not exit normally, for
// example when a signal killed it.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<std::string> store = {TARVO_LAUNCHER_PROGRAM};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into store's strings, so store must outlive the spawn; data() gives the
    // non-const char* that posix_spawn takes.
    for (std::string& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected; the program's standard error still reaches the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Registration : public ::testing::Test {
  protected:
    // Writes the settings file at the path the program itself reads, creating its folder first;
    // ids is everything after the section header and may be empty.
    void Settings(const std::string& ids) {
        const std::string path = tarvo::deployment::SettingsPath();
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, "[BrowserExtension]\n" + ids);
    }
    // Order matters: the test treats index 1 as Chromium and index 2 as Firefox, whose manifest
    // lists allowed_extensions instead of allowed_origins.
    std::vector<std::string> UserManifests() const {
        const std::string home = m_env.home();
        return {home + "/.config/google-chrome/NativeMessagingHosts/" + kHost + ".json",
                home + "/.config/chromium/NativeMessagingHosts/" + kHost + ".json",
                home + "/.mozilla/native-messaging-hosts/" + kHost + ".json"};
    }

    // Declared before the two variables below, which read its home while being built; members are
    // constructed in declaration order.
    tarvo::test::ScopedTestEnv m_env;
    // The desktop's per-user folders: in the scratch home whatever the caller had.
    tarvo::test::ScopedEnvVar m_dataHome{"XDG_DATA_HOME", (m_env.home() + "/.local/share").c_str()};
    tarvo::test::ScopedEnvVar m_configHome{"XDG_CONFIG_HOME", (m_env.home() + "/.config").c_str()};
};

TEST_F(Registration, UserManifestsNameTheProgramAndTheConfiguredExtensions) {
    // Two Firefox ids separated by ", " must come out as two separate array entries.
    Settings(std::string("ChromeExtensionIds = ") + kChromeId +
             "\nFirefoxExtensionIds = tarvo@example.net, other@example.net\n");
    ASSERT_EQ(RunProgram({"--register"}), 0);
    // canonical resolves links and relative parts, since the manifest's path is compared in that
    // form.
    const std::string program = fs::canonical(TARVO_LAUNCHER_PROGRAM).string();
    const auto paths = UserManifests();
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        JsonRef manifest(json_load_file(paths[i].c_str(), 0, nullptr), json_decref);
        ASSERT_TRUE(manifest);
        EXPECT_STREQ(json_string_value(json_object_get(manifest.get(), "name")), kHost);
        EXPECT_STREQ(json_string_value(json_object_get(manifest.get(), "path")), program.c_str());
        EXPECT_STREQ(json_string_value(json_object_get(manifest.get(), "type")), "stdio");
        const bool firefox = i == 2;
        const json_t* allowed =
            json_object_get(manifest.get(), firefox ? "allowed_extensions" : "allowed_origins");
        ASSERT_TRUE(json_is_array(allowed));
        if (firefox) {
            ASSERT_EQ(json_array_size(allowed), 2u);
            // Entry 1 is the second id, expected without the space that followed the comma.
            EXPECT_STREQ(json_string_value(json_array_get(allowed, 1)), "other@example.net");
        } else {
            ASSERT_EQ(json_array_size(allowed), 1u);
            EXPECT_EQ(json_string_value(json_array_get(allowed, 0)),
                      std::string("chrome-extension://") + kChromeId + "/");
        }
        // Masked down to permission bits: each manifest must be exactly 0644.
        EXPECT_EQ(fs::status(paths[i]).permissions() & fs::perms::mask, fs::perms(0644));
    }
    // Another installation's manifest under the same name is left alone.
    const std::string foreign = paths[1];
    // Replaces the Chromium manifest with one naming another program path; unregistering must
    // leave it while removing the other two.
    WriteFile(foreign, std::string("{\"name\": \"") + kHost + "\", \"path\": \"/opt/x\"}");
    ASSERT_EQ(RunProgram({"--unregister"}), 0);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_FALSE(fs::exists(paths[2]));
}

TEST_F(Registration, SystemManifestsGoToTheSystemFoldersUnderTheRoot) {
    Settings(std::string("ChromeExtensionIds = ") + kChromeId + "\n");
    // --system writes to the system folders, which SystemPath places under the test root.
    ASSERT_EQ(RunProgram({"--register", "--system"}), 0);
    const std::string chrome =
        tarvo::paths::SystemPath("/etc/opt/chrome/native-messaging-hosts/") + kHost + ".json";
    EXPECT_TRUE(fs::exists(chrome));
    EXPECT_TRUE(fs::exists(tarvo::paths::SystemPath("/etc/chromium/native-messaging-hosts/") +
                           kHost + ".json"));
    // No Firefox ids, no Firefox manifest; nothing for the user.
    EXPECT_FALSE(fs::exists(tarvo::paths::SystemPath("/usr/lib/mozilla/native-messaging-hosts")));
    // A system registration must not even create the user's config folder.
    EXPECT_FALSE(fs::exists(m_env.home() + "/.config"));
    ASSERT_EQ(RunProgram({"--unregister", "--system"}), 0);
    EXPECT_FALSE(fs::exists(chrome));
}

TEST_F(Registration, WithoutExtensionIdsNothingIsWritten) {
    // Two settings with no usable ids: an empty file, and one holding id "a" next to a HostName
    // containing "..". Both must fail and write nothing.
    for (const std::string& settings : {std::string(), std::string("HostName = ../../x\n"
                                                                   "ChromeExtensionIds = a\n")}) {
        Settings(settings);
        // Exit status 1 marks the refusal.
        EXPECT_EQ(RunProgram({"--register"}), 1) << settings;
        EXPECT_FALSE(fs::exists(m_env.home() + "/.config")) << settings;
        EXPECT_FALSE(fs::exists(m_env.home() + "/.mozilla")) << settings;
    }
}

}  // namespace

namespace {

// The user's scheme handler: a valid .desktop file that starts this program,
// the desktop's default for the scheme, both unchanged by a second
// registration and gone after unregistering, with other defaults kept.
TEST_F(Registration, TheSchemeHandlerIsInstalledForTheUserAndRemovedAgain) {
    const std::string data = m_env.home() + "/.local/share", config = m_env.home() + "/.config";
    const std::string none = m_env.home() + "/none";
    // The system data and config lists point at a folder that does not exist, so only the user's
    // files take part.
    tarvo::test::ScopedEnvVar dataDirs("XDG_DATA_DIRS", none.c_str());
    tarvo::test::ScopedEnvVar configDirs("XDG_CONFIG_DIRS", none.c_str());
    tarvo::test::ScopedEnvVar desktopName("XDG_CURRENT_DESKTOP", "X-Generic");
    fs::create_directories(config);
    // An existing default for another scheme, which both registering and unregistering must keep.
    WriteFile(config + "/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
    Settings(std::string("ChromeExtensionIds = ") + kChromeId + "\n");
    const std::string desktop = data + "/applications/net.tarvo.ApplicationLauncher.desktop";

    ASSERT_EQ(RunProgram({"--register"}), 0);
    const std::string first = ReadFile(desktop);
    const std::string program = fs::canonical(TARVO_LAUNCHER_PROGRAM).string();
    // Exec names the canonical program path with %u, the desktop-entry field code for a single
    // URL.
    EXPECT_NE(first.find("\nExec=" + program + " %u\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nMimeType=x-scheme-handler/tarvosecure;\n"), std::string::npos);
    // std::system returns 0 only when the validator exits with 0.
    EXPECT_EQ(std::system(("desktop-file-validate '" + desktop + "'").c_str()), 0);
    // The shell compares the default xdg-mime reports with the desktop file's name and exits with
    // 0 when they match.
    const std::string query =
        "test \"$(xdg-mime query default x-scheme-handler/tarvosecure)\" = "
        "net.tarvo.ApplicationLauncher.desktop";
    EXPECT_EQ(std::system(query.c_str()), 0);

    // A second registration must leave the desktop file byte-identical and add no second default
    // entry.
    ASSERT_EQ(RunProgram({"--register"}), 0);
    EXPECT_EQ(ReadFile(desktop), first);
    const std::string list = ReadFile(config + "/mimeapps.list");
    size_t entries = 0;
    // Counts every occurrence, each search starting one past the previous hit.
    for (size_t at = list.find("x-scheme-handler/tarvosecure="); at != std::string::npos;
         at = list.find("x-scheme-handler/tarvosecure=", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << list;

    ASSERT_EQ(RunProgram({"--unregister"}), 0);
    EXPECT_FALSE(fs::exists(desktop));
    const std::string after = ReadFile(config + "/mimeapps.list");
    // Unregistering removes every mention of the scheme, while the other scheme's default stays.
    EXPECT_EQ(after.find("tarvosecure"), std::string::npos) << after;
    EXPECT_NE(after.find("x-scheme-handler/other=other.desktop"), std::string::npos);
}

}  // namespace
