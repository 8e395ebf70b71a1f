/*
 * Splits the archive attribute into non-empty pieces, checks each piece and the code-base path
 * with IsSafePathPiece, and masks session values for logging. IsSafeAppletLocation ties the split
 * and the check together and reuses MaskSessionIds for its refusal text. The functions share no
 * state, so they can be called in any order.
 */
#include "launch/appletpaths.h"

#include <strings.h>

namespace tarvo::applet {

namespace {

constexpr std::string_view kMask = "xxxx";

// Checks each '/'-separated segment for exactly "..". For example, "a/../b" and "a/.." are true,
// while "a..b" and "..." are false.
bool HasDotDotSegment(std::string_view path) {
    size_t start = 0;
    // The condition is <= rather than <, so an empty path or a trailing slash still yields one
    // final empty segment to test.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

}  // namespace

bool IsSafePathPiece(std::string_view piece) {
    for (const char c : piece) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes and DEL are refused, as is ':', which would start a new class-path entry.
        if (u < 0x20 || u == 0x7f || c == ':') {
            return false;
        }
    }
    if (HasDotDotSegment(piece)) {
        return false;
    }
    // The class path drops one leading "/" of a piece; what is left must still
    // be relative to the applet folder.
    std::string_view rest = piece;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    // "/a.jar" becomes "a.jar" and is accepted, but "//a.jar" leaves "/a.jar" and is refused. An
    // empty piece is accepted.
    return rest.empty() || rest.front() != '/';
}

// Splits on commas and keeps only non-empty pieces. For example, "a.jar,,b.jar," gives {"a.jar",
// "b.jar"}, and an empty archive gives an empty vector.
std::vector<std::string> ArchivePieces(std::string_view archive) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= archive.size()) {
        const size_t comma = archive.find(',', start);
        const size_t end = comma == std::string_view::npos ? archive.size() : comma;
        if (end > start) {
            pieces.emplace_back(archive.substr(start, end - start));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return pieces;
}

// The code-base path is checked first, then the pieces in order. The first refusal fills why and
// returns, and why is left untouched on success.
bool IsSafeAppletLocation(std::string_view archive, std::string_view codeBasePath,
                          std::string& why) {
    if (!IsSafePathPiece(codeBasePath)) {
        why = "code base path " + MaskSessionIds(codeBasePath);
        return false;
    }
    for (const std::string& piece : ArchivePieces(archive)) {
        if (!IsSafePathPiece(piece)) {
            why = "archive piece " + MaskSessionIds(piece);
            return false;
        }
    }
    return true;
}

// Each pass finds whichever of the two keys occurs first from pos, copies the text through that
// key, then skips the value up to one of ",+;&/: ". For example, "p?DSID=ab+/DSDID=9" becomes
// "p?DSID=xxxx+/DSDID=xxxx".
std::string MaskSessionIds(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t hit = std::string_view::npos;
        size_t keyLen = 0;
        for (const std::string_view key : {std::string_view("DSID="), std::string_view("DSDID=")}) {
            const size_t at = text.find(key, pos);
            if (at != std::string_view::npos && (hit == std::string_view::npos || at < hit)) {
                hit = at;
                keyLen = key.size();
            }
        }
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, hit + keyLen - pos));
        size_t end = hit + keyLen;
        while (end < text.size() &&
               std::string_view(",+;&/: ").find(text[end]) == std::string_view::npos) {
            ++end;
        }
        // An empty value, as in "DSID=;", is left as it is, with no mask added.
        if (end > hit + keyLen) {
            out.append(kMask);
        }
        pos = end;
    }
    return out;
}

std::string LoggedParamValue(std::string_view key, std::string_view value) {
    for (const char* secret : {"meridyn-dsid", "meridyn-orvel-cookie", "codebase"}) {
        // The key is copied into a std::string so that strcasecmp receives a NUL-terminated
        // string. The comparison covers the whole key in any case, so "CODEBASE" is masked and
        // "codebase2" is not.
        const std::string k(key);
        if (strcasecmp(k.c_str(), secret) == 0) {
            return std::string(kMask);
        }
    }
    return std::string(value);
}

}  // namespace tarvo::applet
