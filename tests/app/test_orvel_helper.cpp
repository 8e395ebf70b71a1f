// The shared OrvelHelper in a real process (orvel_probe), run from the build
// tree, where the catalogs are mirrored beside it, and from copies of it with
// fewer or no catalogs beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/setup/log_records.h"
#include "tests/support/child_process.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

// Runs the orvel_probe program as a child process and turns its "name=value" lines into a map.
// Each test then checks what the shared helper reported: catalog path, language, whether two
// lookups gave the same instance, texts by resource id, and whether the alert's button was
// pressed. SetUp saves and clears four locale variables. Run then sets only LANGUAGE, rewrites the
// answer and empties the transcript, so one test can run the probe repeatedly. ProbeCopy builds
// scratch installs with a chosen set of catalogs to exercise the fallbacks.
class OrvelHelperProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(4));
        m_transcript = m_log.env().dir() + "/transcript";
        m_answers = m_log.env().dir() + "/answers";
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        setenv("TARVO_TEST_ALERT_ANSWERS", m_answers.c_str(), 1);
        // All four of these take part in choosing a language; clearing them leaves the LANGUAGE
        // set by Run as the only one the probe sees.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* value = std::getenv(name)) {
                // Only variables that were set are saved, so TearDown restores exactly those and
                // leaves the rest unset.
                m_saved[name] = value;
            }
            unsetenv(name);
        }
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
        // Removed before the loop, so a LANGUAGE the caller had is put back by the loop that
        // follows.
        unsetenv("LANGUAGE");
        for (const auto& [name, value] : m_saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // Runs the probe and collects its "name=value" lines.
    std::map<std::string, std::string> Run(const std::string& program, const char* language,
                                           const char* answer) {
        setenv("LANGUAGE", language, 1);
        // One line: a button number, or "close" to shut the alert without one; the presenter
        // records it as the transcript's answer line.
        WriteFile(m_answers, std::string(answer) + "\n");
        WriteFile(m_transcript, "");
        std::map<std::string, std::string> values;
        tarvo::test::ChildWithOutput probe({program});
        EXPECT_TRUE(probe.started()) << program;
        // An empty line ends the loop; the probe's own lines always carry a name, so it marks the
        // end of output.
        for (std::string line = probe.ReadLine(20000); !line.empty();
             line = probe.ReadLine(20000)) {
            const size_t eq = line.find('=');
            // Only the first '=' splits the line, so values may contain '='; a line with no '='
            // maps its whole text to "". Keys may hold spaces, as in "708 with a placeholder
            // host".
            values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
        // The probe prints "ok" only if it got through the alert; without that line it did not
        // finish.
        EXPECT_EQ(values.count("ok"), 1u) << "the probe did not finish";
        return values;
    }

    // A copy of the probe in a folder of its own, with the given catalogs
    // in the place where the program looks for them.
    std::string ProbeCopy(const std::string& name, std::initializer_list<const char*> catalogs) {
        const fs::path prefix = fs::path(m_log.env().dir()) / name;
        // The binary goes in prefix/bin and catalogs in prefix/share/TarvoApplicationLauncher, the
        // same layout as the build-tree path expected in the first test.
        fs::create_directories(prefix / "bin");
        fs::copy_file(TARVO_ORVEL_PROBE, prefix / "bin/orvel_probe");
        // With no catalogs even the share folder is left out, so the bare copy reports an empty
        // path.
        if (catalogs.size() > 0) {
            fs::create_directories(prefix / "share/TarvoApplicationLauncher");
            for (const char* catalog : catalogs) {
                fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "resources" / catalog,
                              prefix / "share/TarvoApplicationLauncher" / catalog);
            }
        }
        return (prefix / "bin/orvel_probe").string();
    }

    tarvo::test::LogSandbox m_log;
    std::string m_transcript, m_answers;
    std::map<std::string, std::string> m_saved;
};

TEST_F(OrvelHelperProcess, OneInstanceLoadsTheUsersCatalogOnce) {
    // LANGUAGE is a list: the first entry, Italian, is passed over and the helper settles on
    // German, reported as "de".
    auto v = Run(TARVO_ORVEL_PROBE, "it:de_AT", "1");
    // The English catalog is always the base path; the German one is loaded on top, and each is
    // loaded exactly once, as CountRecords checks below.
    const std::string base = (fs::path(TARVO_ORVEL_PROBE).parent_path().parent_path() /
                              "share/TarvoApplicationLauncher/ORVELResource_EN.txt")
                                 .string();
    EXPECT_EQ(v["same"], "1");
    EXPECT_EQ(v["path"], base);
    EXPECT_EQ(v["language"], "de");
    EXPECT_EQ(v["1"], "Tarvo Application Launcher");
    EXPECT_EQ(v["509"], "OK");
    EXPECT_EQ(v["704"].rfind("Die Anwendung konnte nicht gestartet werden.", 0), 0u) << v["704"];
    // An id with no text comes back as this marker carrying the id, never as an empty string.
    EXPECT_EQ(v["12345"], "<<12345: UNKNOWN RESOURCE ID>>");
    // The host fills the one placeholder of the trust panel's text, and a
    // host that looks like a placeholder is not expanded again.
    EXPECT_NE(v["708"].find("\xe2\x80\x9egw.example\xe2\x80\x9c"), std::string::npos) << v["708"];
    EXPECT_NE(v["708 with a placeholder host"].find("\xe2\x80\x9e{0}.example\xe2\x80\x9c"),
              std::string::npos)
        << v["708 with a placeholder host"];
    EXPECT_EQ(v["ok"], "1");
    // The whole transcript of the one alert: a warning titled with text 1, informative text 704,
    // single button 509, answered with button 1.
    EXPECT_EQ(ReadFile(m_transcript),
              "alert\n"
              "style: warning\n"
              "title: Tarvo Application Launcher\n"
              "text: Tarvo Application Launcher\n"
              "informative: " +
                  v["704"] +
                  "\n"
                  "button 1: OK\n"
                  "answer: 1\n\n");
    const std::string log = m_log.Contents();
    // Replaces the trailing "EN.txt", six characters, with "DE.txt" to name the German catalog
    // beside the English one.
    const std::string german = base.substr(0, base.size() - 6) + "DE.txt";
    EXPECT_EQ(
        tarvo::test::CountRecords(log, "kel::CatalogUtil", "Loaded catalog file: " + base + "."), 1)
        << log;
    EXPECT_EQ(
        tarvo::test::CountRecords(log, "kel::CatalogUtil", "Loaded catalog file: " + german + "."),
        1)
        << log;
}

TEST_F(OrvelHelperProcess, WithoutCatalogsEveryTextIsTheUnknownIdTextAndAlertsStillAppear) {
    // "close" shuts the alert without its button, which the probe reports as ok=0.
    auto v = Run(ProbeCopy("bare", {}), "de", "close");
    EXPECT_EQ(v["same"], "1");
    EXPECT_EQ(v["path"], "");
    EXPECT_EQ(v["704"], "<<704: UNKNOWN RESOURCE ID>>");
    EXPECT_EQ(v["ok"], "0");  // closed without its button
    EXPECT_EQ(ReadFile(m_transcript),
              "alert\n"
              "style: warning\n"
              "title: <<1: UNKNOWN RESOURCE ID>>\n"
              "text: <<1: UNKNOWN RESOURCE ID>>\n"
              "informative: <<704: UNKNOWN RESOURCE ID>>\n"
              "button 1: <<509: UNKNOWN RESOURCE ID>>\n"
              "answer: close\n\n");
}

TEST_F(OrvelHelperProcess, AMissingLanguageFileKeepsEnglishOrTheLanguageAlone) {
    // Only English and the generic Chinese catalog are installed in this copy.
    const std::string probe =
        ProbeCopy("partial", {"ORVELResource_EN.txt", "ORVELResource_ZH.txt"});
    // German stays the reported language, but with no German file the texts fall back to English.
    auto v = Run(probe, "de", "1");
    EXPECT_EQ(v["language"], "de");
    EXPECT_EQ(v["704"].rfind("The application could not be started.", 0), 0u) << v["704"];
    EXPECT_EQ(v["ok"], "1");

    // Traditional Chinese asks for "zh-cn": without that file the catalog
    // falls back to "ZH".
    v = Run(probe, "zh_TW", "1");
    EXPECT_EQ(v["language"], "zh-cn");
    EXPECT_EQ(v["509"], "\xe7\xa1\xae\xe5\xae\x9a");  // the Simplified "OK"
}

}  // namespace
