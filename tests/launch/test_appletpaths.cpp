// The archive pieces and code-base paths a gateway may name, and what the
// log shows of the session cookies around an applet launch.
#include "launch/appletpaths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarvo::applet::ArchivePieces;
using tarvo::applet::IsSafeAppletLocation;
using tarvo::applet::IsSafePathPiece;
using tarvo::applet::LoggedParamValue;
using tarvo::applet::MaskSessionIds;

// Each row pairs a piece with whether IsSafePathPiece accepts it: '..' refuses only as a whole
// segment, a colon refuses, and NUL, newline and DEL bytes refuse, while the empty piece passes.
TEST(AppletPaths, PiecesThatStayInsideTheAppletFolder) {
    struct Row {
        std::string piece;
        bool safe;
    };
    const Row rows[] = {
        {"a.jar", true},
        {"/a.jar", true},  // one leading "/" is cut
        {"lib/b.jar", true},
        {"/dana-cached/applet/", true},
        {"..a.jar", true},  // a name, not a segment
        {"", true},
        {"//etc/x.jar", false},  // still absolute after the cut
        {"../x.jar", false},
        {"lib/../../x.jar", false},
        {"/a/../../", false},
        {"lib/..", false},
        {"a.jar:/etc/x.jar", false},  // a class-path entry of its own
        {std::string("a\0.jar", 6), false},
        {"a\n.jar", false},
        {"a\x7f.jar", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsSafePathPiece(row.piece), row.safe) << row.piece;
    }
}

TEST(AppletPaths, EmptyArchivePiecesAreLeftOut) {
    // Doubled, leading and trailing commas yield no empty pieces, and each piece keeps its text,
    // leading slash included.
    EXPECT_EQ(ArchivePieces("a.jar,,b.jar"), (std::vector<std::string>{"a.jar", "b.jar"}));
    EXPECT_EQ(ArchivePieces(",a.jar,"), (std::vector<std::string>{"a.jar"}));
    EXPECT_TRUE(ArchivePieces("").empty());
    EXPECT_EQ(ArchivePieces("/a.jar,dummyDMZ.jar"),
              (std::vector<std::string>{"/a.jar", "dummyDMZ.jar"}));
}

TEST(AppletPaths, ALocationIsRefusedForAnyBadPieceOrCodeBase) {
    std::string why;
    // The empty piece between the commas does not refuse the location, and why stays empty when
    // the location is accepted.
    EXPECT_TRUE(IsSafeAppletLocation("a.jar,,/b.jar", "/dana/applet/", why));
    EXPECT_TRUE(why.empty());
    // On refusal why names which input failed and its text.
    EXPECT_FALSE(IsSafeAppletLocation("a.jar,../x.jar", "/dana/applet/", why));
    EXPECT_EQ(why, "archive piece ../x.jar");
    EXPECT_FALSE(IsSafeAppletLocation("a.jar", "/a/../../", why));
    EXPECT_EQ(why, "code base path /a/../../");
    // Two leading slashes refuse the code base as they do an archive piece.
    EXPECT_FALSE(IsSafeAppletLocation("a.jar", "//etc/", why));
    // The reason hides the cookie value as xxxx, so it can go to a log without the session id.
    EXPECT_FALSE(IsSafeAppletLocation("a.jar,DSID=secret:/etc/x.jar", "/", why));
    EXPECT_EQ(why, "archive piece DSID=xxxx:/etc/x.jar");
}

// Each DSID or DSDID value is replaced up to the next comma or plus, or the end of the text; an
// empty value is left as it is.
TEST(AppletPaths, SessionIdsAndCookieParametersAreMaskedInLogs) {
    EXPECT_EQ(MaskSessionIds("/dana/,DSID=0123abcd,DSDID=99+/a.jar"),
              "/dana/,DSID=xxxx,DSDID=xxxx+/a.jar");
    EXPECT_EQ(MaskSessionIds("DSID=abc"), "DSID=xxxx");
    EXPECT_EQ(MaskSessionIds("DSID=,x"), "DSID=,x");
    EXPECT_EQ(MaskSessionIds("no cookies here"), "no cookies here");
    // LoggedParamValue hides the whole value of the session-id, cookie and codebase parameters,
    // with codebase matched in either case, and returns other values unchanged.
    EXPECT_EQ(LoggedParamValue("meridyn-dsid", "DSID=abc"), "xxxx");
    EXPECT_EQ(LoggedParamValue("MERIDYN-ORVEL-COOKIE", "DSID=abc; x=y"), "xxxx");
    EXPECT_EQ(LoggedParamValue("codebase", "/x/,DSID=abc+/"), "xxxx");
    EXPECT_EQ(LoggedParamValue("CODEBASE", "/x/,DSID=abc+/"), "xxxx");
    EXPECT_EQ(LoggedParamValue("meridyn-archive", "a.jar"), "a.jar");
}

}  // namespace
