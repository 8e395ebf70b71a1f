// The log's masks for session ids, cookie values and gateway pages.
#include "net/log_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarvo::logmask::PageExcerpt;
using tarvo::logmask::SessionIdsMasked;

TEST(LogMask, SessionIdsOfAnyLengthAreMaskedWhole) {
    const std::string sid(32, 'a');
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        // A value at the very end of the text, of the usual length.
        {"/x.cgi?DSID=" + sid, "/x.cgi?DSID=<opaque>"},
        {"/x.cgi?DSDID=" + std::string(16, 'b'), "/x.cgi?DSDID=<opaque>"},
        // Longer and shorter values, any case of the key.
        {"/x?dsid=" + sid + sid + "&n=1", "/x?dsid=<opaque>&n=1"},
        {"/x?DsId=7&n=1", "/x?DsId=<opaque>&n=1"},
        // Cookie texts: every occurrence, other cookies left alone.
        {"DSID=1; DSDID=2; DSFirstAccess=3; DSID=4",
         "DSID=<opaque>; DSDID=<opaque>; DSFirstAccess=3; DSID=<opaque>"},
        // The applet codebase with the session.
        {"/dana-cached/java/,DSID=" + sid + ",DSDID=0123456789abcdef+/",
         "/dana-cached/java/,DSID=<opaque>,DSDID=<opaque>"},
        {"a DSID=" + sid + " b\r\nDSID=\"", "a DSID=<opaque> b\r\nDSID=\""},
        // Nothing to hide.
        {"/x?DSID=&y=DSID=", "/x?DSID=&y=DSID="},
        {"/x?SID=abc", "/x?SID=abc"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionIdsMasked(c.text), c.expected) << c.text;
    }
}

TEST(LogMask, PageExcerptIsBoundedAndHidesCookieValues) {
    const struct {
        std::string page;
        std::string expected;
    } cases[] = {
        {"<meta http-equiv=\"Set-Cookie\" content=\"DSSignInURL=/; path=/\">\n<p>a=b</p>",
         "<meta http-equiv=\"Set-Cookie\" content=\"DSSignInURL=<opaque>; path=<opaque>\">\n"
         "<p>a=b</p>"},
        {"<script>document.cookie = 'DSLastAccess=1700000000';\nx=1</script>",
         "<script>document.cookie = 'DSLastAccess=<opaque>';\nx=1</script>"},
        {"Set-Cookie: DSID=abc; secure\r\nCOOKIE: other=v1, more=v2\r\nz=9",
         "Set-Cookie: DSID=<opaque>; secure\r\nCOOKIE: other=<opaque>, more=<opaque>\r\nz=9"},
        {"<a href=\"/x.cgi?DSID=abc\">sign in</a>", "<a href=\"/x.cgi?DSID=<opaque>\">sign in</a>"},
        {std::string("before\0DSID=abc", 15), "before"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PageExcerpt(c.page), c.expected) << c.page;
    }

    // At most the first 512 bytes of the page; a value cut by the bound is
    // still masked.
    const std::string filler(505, 'x');
    EXPECT_EQ(PageExcerpt(filler + "DSID=" + std::string(40, '7') + "tail"),
              filler + "DSID=<opaque>");
    EXPECT_EQ(PageExcerpt(std::string(600, 'y')), std::string(512, 'y'));
    EXPECT_EQ(PageExcerpt("abc=def", 4), "abc=");
}

}  // namespace
