// The gateway client's page scanners and text helpers, without a network.
#include <gtest/gtest.h>

#include <string>

#include "foundation/dslog.h"
#include "net/dsclient.h"
#include "tests/support/log_sandbox.h"

namespace {

// 32 and 16 characters: the lengths of the session values.
const char* const kDsid = "0123456789abcdef0123456789abcdef";
// Both are written into the session suffix ",DSID=<kDsid>,DSDID=<kDsdid>+/" that the codebase
// tests expect.
const char* const kDsdid = "fedcba9876543210";

// Session values as a query would have taken them from the cookies.
class SessionClient : public DSClient {
  public:
    // Writes the inherited session fields directly, which the codebase tests need before a suffix
    // can be appended.
    void setSession(const char* dsid, const char* dsdid) {
        m_dsid = dsid;
        m_dsdid = dsdid;
    }
};

// Turns a missing parameter into "<absent>", so it compares with EXPECT_EQ and stays distinct from
// an empty value.
std::string Param(const DSClient& c, const char* name) {
    const char* v = c.paramValue(name);
    return v == nullptr ? "<absent>" : v;
}

class DSClientParseTest : public ::testing::Test {
  protected:
    // Trace level is needed because several tests look for exact log lines.
    void SetUp() override { ASSERT_TRUE(m_log.AttachAtLevel(DSLOG_TRACE)); }
    tarvo::test::LogSandbox m_log;
};

// ------------------------------------------------------- text helpers ----

TEST_F(DSClientParseTest, ReplaceString) {
    struct Row {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
        int count;
    };
    // First row traced: the four backslashes after C: take three replacements (4 to 3 to 2 to 1)
    // and the later pair one more, giving the count 4.
    const Row rows[] = {
        // A run of backslash pairs collapses completely: the search resumes at
        // the start of each replacement.
        {R"(C:\\\\Program Files\\App)", R"(\\)", R"(\)", R"(C:\Program Files\App)", 4},
        {"a PARAM NAME=x PARAM NAME=y", "PARAM NAME=", "param name=", "a param name=x param name=y",
         2},
        {"value=1 VALUE=2 value=", "value=", "VALUE=", "VALUE=1 VALUE=2 VALUE=", 2},
        {"nothing here", "zz", "y", "nothing here", 0},
        {"", "a", "b", "", 0},
        {"abc", "", "x", "abc", 0},
        // A replacement holding the searched text must still end.
        {"a-a", "a", "aa", "aa-aa", 2},
        {"xbx", "b", "bb", "xbbx", 1},
    };
    DSClient c;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        DSStr text(r.text);
        EXPECT_EQ(c.replaceString(r.from, r.to, text), r.count);
        EXPECT_STREQ(text.c_str(), r.expected);
    }
    // A null search or replacement text counts as zero replacements and leaves the text untouched.
    DSStr text("keep");
    EXPECT_EQ(c.replaceString("e", nullptr, text), 0);
    EXPECT_EQ(c.replaceString(nullptr, "x", text), 0);
    EXPECT_STREQ(text.c_str(), "keep");
}

TEST_F(DSClientParseTest, Parameter1BackslashRepair) {
    struct Row {
        const char* value;
        const char* expected;
    };
    // In the third row the four backslashes after C: shrink to one, while other=\\keep, standing
    // after the setting, keeps its pair.
    const Row rows[] = {
        {R"(host=gw;startapp=C:\\Program Files\\App\\app.exe;startdir=C:\\Work\\;timeout=5)",
         R"(host=gw;startapp=C:\Program Files\App\app.exe;startdir=C:\Work\;timeout=5)"},
        // Text between the two settings is not kept.
        {R"(a=1;startapp=C:\\x.exe;mid=2;startdir=D:\\dir;tail=3)",
         R"(a=1;startapp=C:\x.exe;startdir=D:\dir;tail=3)"},
        {R"(startapp=C:\\\\srv\\x.exe;other=\\keep)", R"(startapp=C:\srv\x.exe;other=\\keep)"},
        {R"(p=1;startdir=C:\\d)", R"(p=1;startdir=C:\d)"},
        // startdir first: each setting once, in the order it stands.
        {R"(p=1;startdir=C:\\d;startapp=C:\\a.exe;z=9)",
         R"(p=1;startdir=C:\d;startapp=C:\a.exe;z=9)"},
        {R"(plain=C:\\nothing)", R"(plain=C:\\nothing)"},
    };
    DSClient c;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        DSStr value(r.value);
        // The repair works in place on value; only the name Parameter1 triggers it.
        c.replaceDblSlashWithSingleSlash(DSStr("Parameter1"), value);
        EXPECT_STREQ(value.c_str(), r.expected);
    }
    // Logged for the plain= row, the only one holding neither setting.
    EXPECT_NE(m_log.Contents().find("Parameter1 does not contain startdir startapp"),
              std::string::npos);
}

// 15 and -1 have no name of their own, and both fall back to DSCLIENT_E_UNKNOWN.
TEST(DSClientResultNameTest, Names) {
    EXPECT_STREQ(DSClientResultName(0), "DSCLIENT_E_SUCCESS");
    EXPECT_STREQ(DSClientResultName(2), "DSCLIENT_E_CONNECTION");
    EXPECT_STREQ(DSClientResultName(5), "DSCLIENT_E_PARAMETER");
    EXPECT_STREQ(DSClientResultName(11), "DSCLIENT_E_PROXY_AUTH");
    EXPECT_STREQ(DSClientResultName(14), "DSCLIENT_E_NO_REALMS");
    EXPECT_STREQ(DSClientResultName(17), "DSCLIENT_E_APPLET_PARSE");
    EXPECT_STREQ(DSClientResultName(15), "DSCLIENT_E_UNKNOWN");
    EXPECT_STREQ(DSClientResultName(-1), "DSCLIENT_E_UNKNOWN");
}

// ------------------------------------------------ launch-parameter page ----

TEST_F(DSClientParseTest, LaunchPageScan) {
    DSClient c;
    // The client's locale differs from the page's Locale element, and the test expects the
    // client's to win.
    c.setLocale("de-DE");
    // The cookie carries a recognisable value so the log can be checked for masking.
    c.setCookies("DSID=secretcookievalue42; DSFirstAccess=1");
    DSStr body(
        "<html><OBJECT>\n"
        "<PARAM NAME=\"host_name\" value=\"gw.example.test\">\n"
        "<param name=\"Locale\" VALUE=\"en-US\">\n"
        "<PARAM NAME=\"Parameter1\" value=\"startapp=C:\\\\App\\\\a.exe;startdir=C:\\\\W;\">\n"
        "<PARAM NAME=\"Parameter2\" value=\"startapp=C:\\\\keep\">\n"
        "<PARAM NAME=\"entity\" value=\"a&amp;b\">\n"
        "<PARAM NAME=\"host_name\" value=\"second wins\">\n"
        "<PARAM NAME=\"empty\" value=\"\">\n"
        "<PARAM NAME=unquoted value=\"skipped\">\n"
        "</OBJECT></html>");
    // The host and path given here build the host and Url entries; 0 is success.
    ASSERT_EQ(c.scanAppLaunchParams(body, DSStr("gw.example.test"), DSStr("/launch?x=1")), 0);
    EXPECT_EQ(Param(c, "host"), "https://gw.example.test");
    EXPECT_EQ(Param(c, "Url"), "https://gw.example.test/launch?x=1");
    EXPECT_EQ(Param(c, "Cookies"), "DSID=secretcookievalue42; DSFirstAccess=1");
    // Of the two host_name elements, the later one is kept.
    EXPECT_EQ(Param(c, "host_name"), "second wins");
    EXPECT_EQ(Param(c, "Locale"), "de-DE");  // the launcher's own locale
    EXPECT_EQ(Param(c, "Parameter1"), R"(startapp=C:\App\a.exe;startdir=C:\W;)");
    EXPECT_EQ(Param(c, "Parameter2"), R"(startapp=C:\\keep)");  // only Parameter1 is repaired
    EXPECT_EQ(Param(c, "entity"), "a&amp;b");                   // verbatim
    EXPECT_EQ(Param(c, "empty"), "");
    // An unquoted name is no parameter element; its value belongs to nobody.
    EXPECT_EQ(Param(c, "unquoted"), "<absent>");
    // Nine entries: six distinct page names (host_name once, unquoted dropped) plus host, Url and
    // Cookies.
    EXPECT_EQ(c.params().count(), 9);

    const std::string log = m_log.Contents();
    // The logged 8 counts every parameter element on the page, the repeated host_name and the
    // unquoted one included.
    EXPECT_NE(log.find("Number of params received = 8"), std::string::npos);
    // Cookies are logged as xxxx, and the secret value must appear nowhere in the log.
    EXPECT_NE(log.find("name = Cookies value = xxxx"), std::string::npos);
    EXPECT_EQ(log.find("secretcookievalue42"), std::string::npos);
    EXPECT_NE(log.find("New name=Locale value=de-DE"), std::string::npos);
}

TEST_F(DSClientParseTest, LaunchPageWithoutParamsLogsTheWholePage) {
    DSClient c;
    c.setCookies("DSID=x");
    DSStr body("<html><body>Your session has expired.\nPlease sign in again.</body></html>");
    const std::string page = body.c_str();
    // A page without any parameter element fails with DSCLIENT_E_CONNECTION and is logged whole,
    // its newline included.
    EXPECT_EQ(c.scanAppLaunchParams(body, DSStr("gw"), DSStr("/p")), DSCLIENT_E_CONNECTION);
    EXPECT_NE(m_log.Contents().find("No params received. resp = " + page), std::string::npos);
}

// A page written in lower case throughout still counts its parameters.
TEST_F(DSClientParseTest, LowerCasePageCounts) {
    DSClient c;
    DSStr body("<param name=\"a\" value=\"1\"><param name=\"b\" value=\"2\">");
    ASSERT_EQ(c.scanAppLaunchParams(body, DSStr("gw"), DSStr("/p")), 0);
    EXPECT_EQ(Param(c, "a"), "1");
    EXPECT_EQ(Param(c, "b"), "2");
}

// Pages cut anywhere: the scan keeps what is complete and stops.
TEST_F(DSClientParseTest, LaunchPageCutShort) {
    const std::string full = "<PARAM NAME=\"a\" value=\"1\"><PARAM NAME=\"b\" value=\"2\">";
    // Every prefix from empty to complete is scanned by a fresh client, so no state carries over.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        DSClient c;
        DSStr body(full.substr(0, cut).c_str());
        const int rc = c.scanAppLaunchParams(body, DSStr("gw"), DSStr("/p"));
        const std::string text = full.substr(0, cut);
        // Until the first "PARAM NAME=" is complete, the prefix counts as a page without
        // parameters.
        if (text.find("PARAM NAME=") == std::string::npos) {
            EXPECT_EQ(rc, DSCLIENT_E_CONNECTION);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // A parameter counts once the closing quote of its value is in.
        EXPECT_EQ(Param(c, "a"), cut >= full.find('>') ? "1" : "<absent>");
        EXPECT_EQ(Param(c, "b"), cut >= full.size() - 1 ? "2" : "<absent>");
    }
}

// ------------------------------------------------------------ applet page ----

TEST_F(DSClientParseTest, ScriptWrittenAppletPage) {
    SessionClient c;
    c.setSession(kDsid, kDsdid);
    // The tag is split as '<' + 'applet' inside document.write, and the scan is still expected to
    // find it and its parameters.
    const DSStr page(
        "<html><script>\n"
        "document.write('<' + 'applet code=\"com.example.Main.class\" "
        "archive=\"main.jar,extra.jar\" codebase=\"/dana-cached/app,DSID=abc,+\" width=1 "
        "height = \"2\">');\n"
        "document.write('<param name=\"server\" value=\"gw.example.test\">');\n"
        "document.write('<PARAM NAME=\"Title\" VALUE=\"Remote Terminal\">');\n"
        "document.write('<param name=port value=22>');\n"
        "document.write('</' + 'applet>');\n"
        "</script></html>");
    DSHash* params = nullptr;
    ASSERT_EQ(c.parseJavaAppLaunchParams(page, &params), 0);
    // The out-parameter points at the client's own table, not at a copy.
    ASSERT_EQ(params, &c.params());
    EXPECT_STREQ(c.appletClassName().c_str(), "com.example.Main");
    EXPECT_STREQ(c.archive().c_str(), "main.jar,extra.jar");
    // The path drops ",DSID=abc,+" and ends in a slash.
    EXPECT_STREQ(c.codebasePath().c_str(), "/dana-cached/app/");
    // The page's own session suffix stays; only ",+" is cut.
    EXPECT_STREQ(c.codebaseWithSession().c_str(), "/dana-cached/app,DSID=abc/");
    EXPECT_EQ(Param(c, "code"), "com.example.Main.class");
    EXPECT_EQ(Param(c, "codebase"), "/dana-cached/app,DSID=abc,+");
    EXPECT_EQ(Param(c, "width"), "1");
    EXPECT_EQ(Param(c, "height"), "2");
    EXPECT_EQ(Param(c, "server"), "gw.example.test");
    EXPECT_EQ(Param(c, "Title"), "Remote Terminal");
    EXPECT_EQ(Param(c, "port"), "22");
    // Five tag attributes (code, archive, codebase, width, height) plus three param elements make
    // eight; tag attributes and parameters share one table.
    EXPECT_EQ(c.params().count(), 8);
}

TEST_F(DSClientParseTest, PlainAppletTagAndOverwrite) {
    SessionClient c;
    c.setSession(kDsid, kDsdid);
    // Upper-case tag, unquoted CODE and ARCHIVE, and a codebase without a leading slash.
    const DSStr page(
        "<APPLET CODE=Viewer.CLASS CODEBASE=\"applets\" ARCHIVE=v.jar>\n"
        "<PARAM NAME=\"mode\" VALUE=\"view\">\n"
        "<param name=\"CODE\" value=\"Other\">\n"
        "</APPLET>");
    DSHash* params = nullptr;
    ASSERT_EQ(c.parseJavaAppLaunchParams(page, &params), 0);
    // ".CLASS" is cut like ".class", while "Main.Class" in ClassNamesAndEmptyNames is not.
    EXPECT_STREQ(c.appletClassName().c_str(), "Viewer");
    EXPECT_STREQ(c.archive().c_str(), "v.jar");
    EXPECT_STREQ(c.codebasePath().c_str(), "/applets/");
    // A codebase without a suffix of its own gets the session suffix, and no leading slash is
    // added to this form.
    EXPECT_EQ(std::string(c.codebaseWithSession().c_str()),
              std::string("applets,DSID=") + kDsid + ",DSDID=" + kDsdid + "+/");
    EXPECT_EQ(Param(c, "mode"), "view");
    // The CODE param replaces the tag's CODE entry in the table and the overwrite is logged, while
    // appletClassName still comes from the tag.
    EXPECT_EQ(Param(c, "CODE"), "Other");
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("CODE param value  \"Viewer.CLASS\" is overwritten by \"Other\" ."),
              std::string::npos);
    EXPECT_NE(log.find("appletExtendedTagStartHeader1"), std::string::npos);
}

TEST_F(DSClientParseTest, CodebaseRules) {
    struct Row {
        const char* codebase;
        const char* path;
        const char* withSession;  // "*" stands for the appended session suffix
    };
    // "/cb,+,DSID=late" shows that text after ",+" is dropped and the session appended;
    // "dana-cached/x" gains a leading slash only in the path; "" gives "/" and a bare suffix.
    const Row rows[] = {
        {"/dana-cached/x/", "/dana-cached/x/", "/dana-cached/x/*"},
        {"dana-cached/x", "/dana-cached/x/", "dana-cached/x*"},
        {"/cb,+", "/cb/", "/cb*"},
        {"/cb,DSID=abc,+", "/cb/", "/cb,DSID=abc/"},
        {"/cb,+,DSID=late", "/cb/", "/cb*"},
        {"/cb,DSID=abc", "/cb/", "/cb,DSID=abc/"},
        {"", "/", "*"},
    };
    // Replaces the '*' in each row, so "/cb*" becomes "/cb" followed by this suffix.
    const std::string session = std::string(",DSID=") + kDsid + ",DSDID=" + kDsdid + "+/";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.codebase);
        SessionClient c;
        c.setSession(kDsid, kDsdid);
        // The codebase attribute alone sets both codebase values.
        c.addNewAppletTag(DSStr("codebase"), DSStr(r.codebase));
        EXPECT_STREQ(c.codebasePath().c_str(), r.path);
        std::string expected = r.withSession;
        const size_t s = expected.find('*');
        if (s != std::string::npos) {
            expected.replace(s, 1, session);
        }
        EXPECT_EQ(std::string(c.codebaseWithSession().c_str()), expected);
    }
}

TEST_F(DSClientParseTest, ClassNamesAndEmptyNames) {
    struct Row {
        const char* code;
        const char* name;
    };
    // Only ".class" and ".CLASS" endings are cut; "Main.Class" and "Main" stay whole and are
    // logged, and ".class" alone leaves an empty name.
    const Row rows[] = {{"a.b.Main.class", "a.b.Main"},
                        {"Main.CLASS", "Main"},
                        {"Main.Class", "Main.Class"},
                        {"Main", "Main"},
                        {".class", ""}};
    DSClient c;
    for (const Row& r : rows) {
        c.parseAppletClassName(DSStr(r.code));
        EXPECT_STREQ(c.appletClassName().c_str(), r.name) << r.code;
    }
    // Empty names are refused for both tag attributes and param values, so the table stays empty
    // and each refusal is logged.
    c.addNewAppletTag(DSStr(""), DSStr("v"));
    c.addNewAppletParamValue(DSStr(""), DSStr("v"));
    EXPECT_EQ(c.params().count(), 0);
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Applet class name did not contain \".class\"."), std::string::npos);
    EXPECT_NE(log.find("addNewAppletTag tried to add an empty parameter."), std::string::npos);
    EXPECT_NE(log.find("addNewAppletParamValue tried to add an empty parameter."),
              std::string::npos);
}

TEST_F(DSClientParseTest, AppletPageFailuresAndAbruptEndings) {
    struct Row {
        const char* page;
        int result;
        const char* logged;  // a line that must appear, or null
        int count;           // parameters in the table
    };
    // A page with no applet, or an applet with no param element, gives DSCLIENT_E_UNEXPECTED. An
    // unterminated quoted value still counts (2 = code plus p), a value cut right after '=' gives
    // p an empty value, and in the last row the nameless "=v" is refused while a and p are kept.
    const Row rows[] = {
        {"<html>no applet here</html>", DSCLIENT_E_UNEXPECTED, "appletTagStartHeader", 0},
        {"<applet code=A.class></applet>", DSCLIENT_E_UNEXPECTED, "appletParamString", 0},
        // The tag's attributes go in before the parameters are looked at.
        {"<applet code=A.class><param name=\"p\">", 0,
         "Parsing of applet parameters ended abruptly without value.", 1},
        {"<applet code=A.class><param name=\"p\" value", 0,
         "Parsing of applet parameters ended abruptly without '='.", 1},
        {"<applet code=A.class><param name=\"p\" value=\"unterminated", 0, nullptr, 2},
        {"<applet><param name=\"p\" value=", 0, nullptr, 1},
        {"<applet><param name", 0, nullptr, 0},
        {"<applet a=\"x y\" =v><param name=p value=\"q\">", 0, "addNewAppletTag tried", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.page);
        DSClient c;
        DSHash* params = nullptr;
        EXPECT_EQ(c.parseJavaAppLaunchParams(DSStr(r.page), &params), r.result);
        EXPECT_EQ(c.params().count(), r.count);
        if (r.logged != nullptr) {
            EXPECT_NE(m_log.Contents().find(r.logged), std::string::npos);
        }
    }
    DSClient c;
    // A null out-parameter gives DSCLIENT_E_PARAMETER even though the page holds an applet tag.
    EXPECT_EQ(c.parseJavaAppLaunchParams(DSStr("<applet>"), nullptr), DSCLIENT_E_PARAMETER);
}

TEST_F(DSClientParseTest, QuotedValuesKeepSpacesAndUnquotedOnesStop) {
    DSClient c;
    DSHash* params = nullptr;
    // Quoted values keep inner spaces, and spaces around '=' are allowed; an unquoted value ends
    // at a quote or '>', so q is "stops" and gt is "a".
    ASSERT_EQ(c.parseJavaAppLaunchParams(DSStr("<applet code=\"A.class\">"
                                               "<param name=\"greeting\" value=\"hello  world\">"
                                               "<param name=\"q\" value=stops\"here\">"
                                               "<param name = \"spaced\"   value =   \"ok\">"
                                               "<param name=\"gt\" value=a>b>"),
                                         &params),
              0);
    EXPECT_EQ(Param(c, "greeting"), "hello  world");
    EXPECT_EQ(Param(c, "q"), "stops");
    EXPECT_EQ(Param(c, "spaced"), "ok");
    EXPECT_EQ(Param(c, "gt"), "a");
}

}  // namespace
