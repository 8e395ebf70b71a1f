// Applets in a real Java VM: every case is a whole Start in a child process
// (applet_driver) against the test gateway, with the tests' Java launcher
// compiled by the JDK, the JDK's own VM library (linked into a scratch
// /usr/lib/jvm) or stand-in VM libraries. A test reads the child's status,
// its alert transcript, the trace log and the Java launcher's record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/binary_arch.h"
#include "platform/processes.h"
#include "tests/fixtures/test_pki.h"
#include "tests/launch/launch_test_util.h"
#include "tests/net/gateway_test.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::HasRecord;
using tarvo::test::JsonText;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

constexpr const char* kModule = "Orvel::AppLauncher";
constexpr const char* kJniModule = "Orvel::JNIClient";
constexpr const char* kDsid = "d5a9c0ffee1234567890abcdef012345";
constexpr const char* kDsdid = "77aa88bb99cc";
constexpr const char* kPagePath = "/dana/home/orvelparams.cgi?appid=JATM";
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
constexpr const char* kCodebase = "/fera-cached/java/jatm";

const char* const kText710 = "informative: The Java applet launcher could not be started.\n";
const char* const kText711 =
    "informative: No suitable Java runtime was found. Install a Java runtime and try again.\n";
const char* const kText713 =
    "informative: No Java runtime for this computer\u2019s architecture was found.\n";

struct DriverRun {
    int status = -1;
    std::map<std::string, std::string> values;
    std::string transcript;
};

// What the applet page and the jars look like for one case.
struct Site {
    std::string archive = "a.jar,b.jar";
    std::string code = "fixture.TestApplet.class";
    std::vector<tarvo::test::PageParam> params;  // after TarvoJavaLauncher
    std::string launcherJar = JAVA_LAUNCHER_JAR;
    std::vector<std::string> missingJars;  // answered with 404
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class AppletVmTest : public tarvo::test::GatewayTlsTest {
  protected:
    void SetUp() override {
        GatewayTlsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_transcript = dir() + "/transcript";
        m_record = dir() + "/record";
        m_release = dir() + "/release";
        WriteFile(dir() + "/answers", "1\n1\n1\n");
        Set("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript);
        Set("TARVO_TEST_ALERT_ANSWERS", dir() + "/answers");
        Set("TARVO_TEST_JAVA_RECORD", m_record);
        Set("TARVO_TEST_JAVA_RELEASE", m_release);
        Set("LANGUAGE", "en");
        // Options from the environment would change what the VM does.
        Unset("JAVA_TOOL_OPTIONS");
        Unset("_JAVA_OPTIONS");
        Unset("JDK_JAVA_OPTIONS");
#if defined(__SANITIZE_ADDRESS__)
        // The VM uses SIGSEGV and friends itself.
        Set("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0");
#endif
        m_jvm = m_log.env().root() + "/usr/lib/jvm";
        m_install = m_log.env().home() + "/Library/Application Support/Tarvo Secure/";
    }

    void TearDown() override {
        // The child's trace log tells why a Start went wrong.
        if (HasFailure() && std::getenv("APPLET_VM_DUMP_LOG") != nullptr) {
            std::fprintf(stderr, "%s\n", m_log.Contents().c_str());
        }
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second.has_value()) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
        GatewayTlsTest::TearDown();
    }

    void Save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

    // A runtime folder under the scratch /usr/lib/jvm: its VM library a
    // symbolic link to lib (the real JDK's finds its home through the link)
    // or a copy, and the module image when withModules is set.
    void Runtime(const std::string& name, const std::string& lib, bool link, bool withModules,
                 const std::string& version = "17.0.15") {
        const std::string home = m_jvm + "/" + name;
        fs::create_directories(home + "/lib/server");
        const std::string path = home + "/lib/server/libjvm.so";
        if (link) {
            fs::create_symlink(fs::canonical(lib), path);
        } else {
            fs::copy_file(lib, path);
        }
        WriteFile(home + "/release", "JAVA_VERSION=\"" + version + "\"\n");
        if (withModules) {
            WriteFile(home + "/lib/modules", "");
        }
    }
    void RealRuntime() {
        Runtime("default-java", REAL_LIBJVM, true, false);
    }

    // A library whose ELF header names another machine.
    std::string Foreign() {
        std::string bytes = ReadFile(FAKE_JVM_FAIL);
        const bool onX86 = tarvo::binary_arch::MachineName() == "x86_64";
        bytes[18] = static_cast<char>(onX86 ? 183 : 62);
        bytes[19] = 0;
        const std::string path = dir() + "/foreign.so";
        WriteFile(path, bytes);
        return path;
    }

    std::string DownloadBase() const {
        return std::string(kCodebase) + ",DSID=" + kDsid + ",DSDID=" + kDsdid + "+/";
    }
    std::string AppletDir() const {
        return m_install + "applets" + kCodebase + "/";
    }

    // The applet page (written to a file, so that it may hold any bytes), the
    // Java launcher jar and the applet jars.
    void StartSite(const Site& site) {
        std::vector<tarvo::test::PageParam> params = {
            {"TarvoJavaLauncher", Sha256(site.launcherJar)}};
        params.insert(params.end(), site.params.begin(), site.params.end());
        const std::string page = dir() + "/applet.html";
        WriteFile(page,
                  tarvo::test::AppletPage(false,
                                          "code=\"" + site.code + "\" archive=\"" + site.archive +
                                              "\" codebase=\"" + kCodebase + "\"",
                                          params));
        std::vector<std::string> routes = {
            "{\"path\": " + JsonText(kPagePath) + ", \"body_file\": " + JsonText(page) +
                ", \"set_cookies\": [" + JsonText(std::string("DSDID=") + kDsdid + "; path=/") +
                "]}",
            JarRoute("/fera-cached/orvel/TarvoSecureJavaLauncher.jar", site.launcherJar)};
        const std::map<std::string, std::string> jars = {{"a.jar", JAVA_APPLET_A_JAR},
                                                         {"b.jar", JAVA_APPLET_B_JAR},
                                                         {"dummyDMZ.jar", JAVA_APPLET_B_JAR}};
        for (const auto& [name, file] : jars) {
            bool missing = false;
            for (const std::string& m : site.missingJars) {
                missing = missing || m == name;
            }
            if (!missing) {
                routes.push_back(JarRoute(DownloadBase() + name, file));
            }
        }
        StartGateway(tarvo::test::RoutesJson(routes));
    }

    static std::string JarRoute(const std::string& path, const std::string& file) {
        return "{\"path\": " + JsonText(path) + ", \"body_file\": " + JsonText(file) +
               ", \"headers\": [[\"Content-Type\", \"application/java-archive\"]]}";
    }
    static std::string Sha256(const std::string& file) {
        const std::string bytes = ReadFile(file);
        return tarvo::test::HexDigest("sha256",
                                      std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }

    std::string LaunchString() const {
        const std::string text =
            std::string("-AppId\"JATM\" -AppAction\"Start\" -LaunchParamsURL\"") + kPagePath +
            "\"" + " -ServerTokens\"DSID=" + kDsid +
            "\" -Host\"localhost:" + std::to_string(m_gateway->port()) + "\" -SrvCertMd5\"" +
            tarvo::test::HexDigest("md5", m_pki.leaf().der) + "\" -UserAgent\"" + kUserAgent +
            "\" -Locale\"en-US\" -ServerVersion\"22.7.3.30227\" -TimeStamp\"1700000000\"";
        return tarvo::test::EncodeLaunch(text);
    }

    // Runs the driver on the launch (and a second Start once the first
    // applet runs); a test may create the release file meanwhile through
    // `during`, called until the child ends.
    DriverRun Drive(bool second = false, const std::function<void()>& during = nullptr) {
        std::vector<std::string> argv = {APPLET_DRIVER, LaunchString()};
        if (second) {
            argv.push_back(LaunchString());
        }
        return Run(argv, during);
    }

    // The program itself, as the desktop starts it for the launch URL.
    DriverRun RunProgram() {
        return Run({TARVO_LAUNCHER_PROGRAM, "tarvosecure://" + LaunchString()});
    }

    DriverRun Run(const std::vector<std::string>& argv,
                  const std::function<void()>& during = nullptr) {
        WriteFile(m_transcript, "");
        tarvo::processes::Child child;
        DriverRun run;
        EXPECT_TRUE(child.Start(argv, {}, true));
        bool ended = false;
        for (int waited = 0; waited < 60000 && !ended; waited += 100) {
            ended = child.WaitFor(100);
            if (!ended && during) {
                during();
            }
        }
        if (!ended) {
            child.Signal(SIGKILL);
            child.Wait();
            ADD_FAILURE() << "the driver did not end";
            return run;
        }
        run.status = child.Status();
        std::istringstream lines(child.Output());
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            run.values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
        run.transcript = ReadFile(m_transcript);
        return run;
    }

    // One alert, for the message with this text.
    static void ExpectOneAlert(const DriverRun& run, const char* text) {
        EXPECT_EQ(Count(run.transcript, "alert\n"), 1u) << run.transcript;
        EXPECT_NE(run.transcript.find(text), std::string::npos) << run.transcript;
    }

    bool Logged(int level, const char* module, const std::string& message) const {
        return HasRecord(m_log.Contents(), level, module, message);
    }
    std::map<std::string, std::string> Record() const {
        std::map<std::string, std::string> values;
        std::istringstream lines(ReadFile(m_record));
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    std::string m_transcript, m_record, m_release, m_jvm, m_install;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(AppletVmTest, TheJavaLauncherGetsEverythingAndTheProcessEndsAfterIt) {
    RealRuntime();
    Site site;
    site.archive = "a.jar,b.jar,dummyDMZ.jar";
    // Texts reach Java as UTF-16: a stray byte as U+FFFD, a character beyond
    // the BMP as its surrogate pair.
    site.params = {{"fixture-result", "1"}, {"bytes", "x\xffy"}, {"emoji", "\xF0\x9F\x98\x80"}};
    StartSite(site);
    DriverRun run = Drive();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.values["launched"], "1");
    EXPECT_EQ(Count(run.transcript, "alert\n"), 0u) << run.transcript;

    const std::string classPath = m_install + "TarvoSecureJavaLauncher.jar:" + AppletDir() +
                                  "a.jar:" + AppletDir() + "b.jar:" + AppletDir() + "dummyDMZ.jar:";
    const fs::path share =
        fs::path(APPLET_DRIVER).parent_path().parent_path() / "share/TarvoApplicationLauncher";
    const std::string host = "localhost:" + std::to_string(m_gateway->port());
    // A code base without ",+" is refilled with the session alone.
    const std::string codebase = std::string("DSID=") + kDsid + "+/";
    // Everything the Java launcher was given, the map sorted; texts as
    // UTF-16 units: a stray byte as U+FFFD, U+1F600 as its surrogate pair.
    const std::string expected =
        std::string("mode=0\n") + "dsid=" + kDsid + "\ndsdid=" + kDsdid +
        "\nclass=fixture.TestApplet\n"
        // The signature list: the archive without dummyDMZ.jar, in its order.
        "applets=2\napplet=" +
        AppletDir() + "a.jar\napplet=" + AppletDir() + "b.jar\n" + "param BrowserType=firefox\n" +
        "param CODEBASE=" + codebase + "\n" +
        "param TarvoJavaLauncher=" + Sha256(JAVA_LAUNCHER_JAR) + "\n" +
        "param archive=a.jar,b.jar,dummyDMZ.jar\n" + "param bytes=x\\ufffdy\n" +
        "param code=fixture.TestApplet.class\n" + "param codebase=" + codebase + "\n" +
        "param emoji=\\ud83d\\ude00\n" + "param fixture-result=1\n" +
        "param meridyn-archive=a.jar,b.jar,dummyDMZ.jar\n" +
        "param meridyn-cert-md5=" + tarvo::test::HexDigest("md5", m_pki.leaf().der) + "\n" +
        "param meridyn-code-base=https://" + host + "/" + codebase + "\n" +
        "param meridyn-dsid=DSID=" + kDsid + "\n" + "param meridyn-orvel-cookie=DSID=" + kDsid +
        "; DSDID=" + kDsdid + "\n" + "param meridyn-useragent=" + kUserAgent + "\n" +
        "param meridyn-voskhost=" + host + "\n" + "logDir=" + m_log.env().home() +
        "/Library/Logs/Tarvo Secure/Logging/\n" + "resourceDir=" + share.string() + "/\n" +
        "installPath=" + m_install + "\n" + "java.class.path=" + classPath + "\n" + "java.home=" +
        fs::canonical(REAL_LIBJVM).parent_path().parent_path().parent_path().string() + "\n";
    const std::string record = ReadFile(m_record);
    const size_t clock = record.find("nanoTime=");
    ASSERT_NE(clock, std::string::npos) << record;
    EXPECT_EQ(record.substr(0, clock), expected);
    // Then the entry point's clock, and the applet class (a.jar, needing
    // b.jar) loads from the class path.
    const std::string tail = record.substr(clock);
    EXPECT_EQ(tail.find_first_not_of("0123456789", 9), tail.find('\n'));
    EXPECT_EQ(tail.substr(tail.find('\n') + 1), "appletLoads=1\n");

    EXPECT_TRUE(Logged(4, kJniModule,
                       "Invoking CreateJavaVM with ClassPath -Djava.class.path=" + classPath));
    EXPECT_TRUE(Logged(3, kModule, "Tarvo Secure Java Launcher successfully launched applet."));
    EXPECT_TRUE(Logged(3, kJniModule, "JNIClient exiting post DestroyJavaVM."));
}

TEST_F(AppletVmTest, OnlyANegativeResultOrAnExceptionIsAFailure) {
    RealRuntime();
    const std::string failed =
        "Invocation of  Tarvo Secure Java Launcher invokeTarvoApplet method failed with code ";
    const std::string launched = "Tarvo Secure Java Launcher successfully launched applet.";
    const std::string refused =
        "Failed to invoke Tarvo Secure Java Launcher to host applet with retVal=-1";
    struct Row {
        const char* result;
        int status;
        const char* alert;  // null: none
        int jniLevel;
        std::string jniLine;
        int level;
        std::string line;
    };
    const Row rows[] = {
        {"1", 0, nullptr, 3,
         "Invocation of  Tarvo Secure Java Launcher invokeTarvoApplet method succeeded.", 3,
         launched},
        {"0", 0, nullptr, 1, failed, 3, launched},
        {"-1", 1, kText710, 1, failed, 1, refused},
        // The exception's text is logged; the call counts as -1.
        {"throw", 1, kText710, 1,
         failed + "java.lang.IllegalStateException: fixture launcher refuses", 1, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        Site site;
        site.params = {{"fixture-result", row.result}};
        StartSite(site);
        fs::remove(m_record);
        const size_t before = m_log.Contents().size();
        DriverRun run = Drive();
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.values["launched"], "1");
        if (row.alert != nullptr) {
            ExpectOneAlert(run, row.alert);
        } else {
            EXPECT_EQ(Count(run.transcript, "alert\n"), 0u) << run.transcript;
        }
        // The Java launcher ran in every case.
        EXPECT_EQ(Record()["appletLoads"], "1");
        const std::string log = m_log.Contents().substr(before);
        EXPECT_TRUE(HasRecord(log, row.jniLevel, kJniModule, row.jniLine));
        EXPECT_TRUE(HasRecord(log, row.level, kModule, row.line));
    }
}

TEST_F(AppletVmTest, AMissingAppletJarStaysOnTheListAndTheLaunchGoesOn) {
    RealRuntime();
    Site site;
    site.missingJars = {"b.jar"};
    StartSite(site);
    DriverRun run = Drive();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Count(run.transcript, "alert\n"), 0u) << run.transcript;
    auto record = Record();
    EXPECT_EQ(record["applets"], "2");
    EXPECT_NE(ReadFile(m_record).find("applet=" + AppletDir() + "b.jar\n"), std::string::npos);
    // The applet class needs b.jar: without it the applet cannot load.
    EXPECT_EQ(record["appletLoads"], "0");
}

TEST_F(AppletVmTest, ALauncherJarWithoutTheLauncherClassIs710WithTheJavaError) {
    RealRuntime();
    Site site;
    site.launcherJar = JAVA_LAUNCHER_NOCLASS_JAR;
    StartSite(site);
    DriverRun run = Drive();
    EXPECT_EQ(run.status, 1);
    ExpectOneAlert(run, kText710);
    EXPECT_FALSE(fs::exists(m_record));
    EXPECT_TRUE(Logged(1, kJniModule,
                       "Loading of Tarvo Secure Java Launcher class failed. "
                       "java.lang.NoClassDefFoundError: TarvoJavaLauncher/TarvoJavaLauncher "));
    EXPECT_TRUE(Logged(1, kModule, "Failed to invoke Tarvo Secure Java Launcher to host applet."));
}

TEST_F(AppletVmTest, RuntimesThatCannotHostTheAppletEndWithTheirAlert) {
    struct Row {
        const char* name;
        std::function<void()> lay;
        const char* alert;
        const char* line;  // level 1
        const char* module;
    };
    const Row rows[] = {
        {"no runtime", [] {}, kText711, "Failed to launch applets as proper JRE was not available.",
         kModule},
        {"another machine's only", [this] { Runtime("java-17-foreign", Foreign(), false, true); },
         kText713, "Failed to launch applets as proper JRE for arch was not available.", kModule},
        // A copied VM library finds no home: its VM would end the process.
        {"copied library", [this] { Runtime("default-java", REAL_LIBJVM, false, false); }, kText711,
         "Failed to launch applets as proper JRE was not available.", kModule},
        {"creation fails", [this] { Runtime("default-java", FAKE_JVM_FAIL, false, true); },
         kText710, "Invocation of CreateJavaVM failed with error code -1", kJniModule},
        {"creation aborts", [this] { Runtime("default-java", FAKE_JVM_ABORT, false, true); },
         kText710, "Invocation of CreateJavaVM failed with error code -1", kJniModule},
    };
    StartSite(Site{});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarvo::test::RemoveTree(m_jvm);
        fs::create_directories(m_jvm);
        row.lay();
        const std::string before = m_log.Contents();
        DriverRun run = Drive();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.values["launched"], "1");
        ExpectOneAlert(run, row.alert);
        EXPECT_FALSE(fs::exists(m_record));
        EXPECT_TRUE(HasRecord(m_log.Contents().substr(before.size()), 1, row.module, row.line));
    }
}

TEST_F(AppletVmTest, ASecondStartWhileTheAppletRunsIsRefusedAndTheFirstEndsNormally) {
    RealRuntime();
    Site site;
    site.params = {{"fixture-result", "block"}};
    StartSite(site);
    DriverRun run = Drive(true, [this] {
        // The applet goes on once the second Start has been refused.
        if (ReadFile(m_transcript).find(kText710) != std::string::npos) {
            WriteFile(m_release, "");
        }
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.values["launched"], "1");
    EXPECT_EQ(run.values["second"], "0");
    ExpectOneAlert(run, kText710);
    // The VM's destruction waited for the applet's own thread.
    const std::string record = ReadFile(m_record);
    EXPECT_EQ(record.substr(record.size() - std::string("released=1\n").size()), "released=1\n");
    EXPECT_TRUE(Logged(3, kJniModule, "JNIClient exiting post DestroyJavaVM."));
}

}  // namespace

// The same Start through the program as the desktop starts it: the shell keeps
// the program while the applet's thread runs and lets that thread's end
// through, with the applet's status.
TEST_F(AppletVmTest, TheProgramEndsWhenItsAppletEnds) {
    // No session bus: the program serves its own URL.
    Unset("DBUS_SESSION_BUS_ADDRESS");
    Set("TARVO_TEST_IDLE_TIMEOUT_MS", "60000");
    tarvo::test::ScopedTrustStore trust(m_pki.caPath(), dir());
    Site site;
    site.params = {{"fixture-result", "1"}};
    StartSite(site);

    // Without a runtime the alert ends it with 1. The host prompt comes
    // first; "Always" (the scripted first button) spares the next run it.
    DriverRun refused = RunProgram();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Count(refused.transcript, "alert\n"), 2u) << refused.transcript;
    EXPECT_NE(refused.transcript.find("trusted servers"), std::string::npos);
    EXPECT_NE(refused.transcript.find(kText711), std::string::npos) << refused.transcript;
    EXPECT_FALSE(fs::exists(m_record));

    RealRuntime();
    DriverRun run = RunProgram();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Count(run.transcript, "alert\n"), 0u) << run.transcript;
    EXPECT_EQ(Record()["appletLoads"], "1");
    EXPECT_TRUE(Logged(3, kJniModule, "JNIClient exiting post DestroyJavaVM."));
}
