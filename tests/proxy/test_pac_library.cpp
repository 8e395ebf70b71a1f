// The preamble's PAC functions on the real engine, one table per function.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/proxy/pac_test_util.h"

namespace {

struct Case {
    const char* expression;
    const char* expected;
};

void RunTable(const std::vector<Case>& cases, const std::string& prelude = "") {
    for (const Case& c : cases) {
        const auto value = tarvo::test::PacValue(c.expression, prelude);
        ASSERT_TRUE(value.has_value()) << c.expression;
        EXPECT_EQ(*value, c.expected) << c.expression;
    }
}

TEST(PacLibrary, ShExpMatchIsAGlob) {
    RunTable({
        {R"(shExpMatch("a.example.com", "*.example.com"))", "true"},
        {R"(shExpMatch("example.com", "*.example.com"))", "false"},
        {R"(shExpMatch("abc", "a?c"))", "true"},
        {R"(shExpMatch("ac", "a?c"))", "false"},
        // "." and other regular-expression characters are literal.
        {R"(shExpMatch("axb", "a.b"))", "false"},
        {R"(shExpMatch("a+b", "a+b"))", "true"},
        {R"(shExpMatch("a(b", "a(b"))", "true"},
        {R"(shExpMatch("x1", "x[0-9]"))", "true"},
        {R"(shExpMatch("xa", "x[0-9]"))", "false"},
        {R"(shExpMatch("xa", "x[!0-9]"))", "true"},
        {R"(shExpMatch("x[", "x["))", "true"},  // an unclosed set is literal
        {R"(shExpMatch("", "*"))", "true"},
        {R"(shExpMatch("", "?"))", "false"},
        {R"(shExpMatch("http://a/b/c", "http://*/c"))", "true"},
        // Backtracking stays linear enough: this finishes at once.
        {R"(shExpMatch(new Array(2000).join("a") + "b", "*a*a*a*a*a*a*a*a*c"))", "false"},
    });
}

TEST(PacLibrary, HostNameFunctions) {
    RunTable({
        {R"(isPlainHostName("www"))", "true"},
        {R"(isPlainHostName("www.example"))", "false"},
        {R"(dnsDomainIs("www.netscape.com", ".netscape.com"))", "true"},
        {R"(dnsDomainIs("www", ".netscape.com"))", "false"},
        {R"(dnsDomainIs("a", "longer.example"))", "false"},
        {R"(dnsDomainIs("WWW.Netscape.COM", ".netscape.com"))", "true"},
        {R"(localHostOrDomainIs("www.netscape.com", "www.netscape.com"))", "true"},
        {R"(localHostOrDomainIs("www", "www.netscape.com"))", "true"},
        {R"(localHostOrDomainIs("www.mcom.com", "www.netscape.com"))", "false"},
        {R"(localHostOrDomainIs("home.netscape.com", "www.netscape.com"))", "false"},
        {R"(dnsDomainLevels("www"))", "0"},
        {R"(dnsDomainLevels("www.netscape.com"))", "2"},
        {R"(convert_addr("1.2.3.4"))", "16909060"},
        {R"(convert_addr("255.255.255.255"))", "4294967295"},
    });
}

TEST(PacLibrary, AddressFunctions) {
    RunTable({
        {R"(isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0"))", "true"},
        {R"(isInNet("11.1.2.3", "10.0.0.0", "255.0.0.0"))", "false"},
        {R"(isInNet("203.0.113.9", "0.0.0.0", "0.0.0.0"))", "true"},                // /0
        {R"(isInNet("192.168.1.127", "192.168.1.0", "255.255.255.128"))", "true"},  // /25
        {R"(isInNet("192.168.1.128", "192.168.1.0", "255.255.255.128"))", "false"},
        {R"(isInNet("1.2.3.4", "1.2.3.4", "255.255.255.255"))", "true"},  // /32
        {R"(isInNet("1.2.3.5", "1.2.3.4", "255.255.255.255"))", "false"},
        {R"(isInNet("1.2.3.4", "1.2.3.256", "255.255.255.0"))", "false"},  // octet 256
        {R"(isInNet("1.2.3.4", "1.2.3.0", "255.255.256.0"))", "false"},
        {R"(isInNet("localhost", "127.0.0.0", "255.0.0.0"))", "true"},  // a name
        {R"(isInNet("nothing.invalid", "0.0.0.0", "0.0.0.0"))", "false"},
        {R"(dnsResolve("10.1.2.3"))", "10.1.2.3"},
        {R"(dnsResolve("localhost"))", "127.0.0.1"},
        {R"(dnsResolve("nothing.invalid"))", "null"},
        {R"(isResolvable("localhost"))", "true"},
        {R"(isResolvable("nothing.invalid"))", "false"},
    });
    // The machine's own address, never a loopback one other than 127.0.0.1.
    const auto mine = tarvo::test::PacValue("myIpAddress()");
    ASSERT_TRUE(mine.has_value());
    EXPECT_TRUE(DSPACScriptExecutionContext::isValidIPv4Address(*mine)) << *mine;
    EXPECT_TRUE(mine->rfind("127.", 0) != 0 || *mine == "127.0.0.1") << *mine;
}

// 2024-12-31 23:30:00 UTC, a Tuesday; in the zone used here (UTC+2) it is
// already Wednesday 2025-01-01 01:30.
class PacDates : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz) {
            m_oldTz = tz;
        }
        setenv("TZ", "Etc/GMT-2", 1);
        tzset();
    }
    void TearDown() override {
        if (m_hadTz) {
            setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static constexpr const char* kFixedClock =
        "var __RealDate = Date;\n"
        "Date = function() { return new __RealDate(__RealDate.UTC(2024, 11, 31, 23, 30, 0)); };\n";

  private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(PacDates, WeekdayRange) {
    RunTable(
        {
            {R"(weekdayRange("WED"))", "true"},
            {R"(weekdayRange("TUE"))", "false"},
            {R"(weekdayRange("TUE", "GMT"))", "true"},
            {R"(weekdayRange("MON", "TUE"))", "false"},
            {R"(weekdayRange("SAT", "WED"))", "true"},  // wraps round the week
            {R"(weekdayRange("THU", "TUE"))", "false"},
            {R"(weekdayRange("wed"))", "false"},  // names are upper case
            {R"(weekdayRange())", "false"},
            {R"(weekdayRange("MON", "TUE", "WED"))", "false"},
        },
        kFixedClock);
}

TEST_F(PacDates, DateRange) {
    RunTable(
        {
            {R"(dateRange(1))", "true"},
            {R"(dateRange(31))", "false"},
            {R"(dateRange(31, "GMT"))", "true"},
            {R"(dateRange("JAN"))", "true"},
            {R"(dateRange("DEC", "GMT"))", "true"},
            {R"(dateRange(2025))", "true"},
            {R"(dateRange(2024, "GMT"))", "true"},
            {R"(dateRange("DEC", "FEB"))", "true"},  // wraps round the year
            {R"(dateRange("FEB", "NOV"))", "false"},
            {R"(dateRange(30, "DEC", 2, "JAN"))", "true"},
            {R"(dateRange(2, "JAN", 30, "DEC"))", "false"},
            {R"(dateRange("DEC", 2024, "JAN", 2025))", "true"},
            {R"(dateRange(1, "JAN", 2025, 31, "DEC", 2025))", "true"},
            {R"(dateRange(2, "JAN", 2025, 31, "DEC", 2025))", "false"},
            {R"(dateRange(2025, 2024))", "false"},  // years do not wrap
            {R"(dateRange("bad"))", "false"},
            {R"(dateRange(0))", "false"},
            {R"(dateRange(1, "JAN", 2))", "false"},
            {R"(dateRange())", "false"},
        },
        kFixedClock);
}

TEST_F(PacDates, TimeRange) {
    RunTable(
        {
            {R"(timeRange(1))", "true"},
            {R"(timeRange(23))", "false"},
            {R"(timeRange(23, "GMT"))", "true"},
            {R"(timeRange(0, 2))", "true"},
            {R"(timeRange(2, 3))", "false"},
            {R"(timeRange(22, 2))", "true"},  // wraps round midnight
            {R"(timeRange(1, 0, 1, 29))", "false"},
            {R"(timeRange(1, 30, 1, 30))", "true"},
            {R"(timeRange(1, 30, 0, 1, 30, 0))", "true"},
            {R"(timeRange(1, 30, 1, 1, 31, 0))", "false"},
            {R"(timeRange(25))", "false"},
            {R"(timeRange("x"))", "false"},
            {R"(timeRange(1, 2, 3))", "false"},
            {R"(timeRange(1, 61, 2, 0))", "false"},
        },
        kFixedClock);
}

}  // namespace
