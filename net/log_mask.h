// What of the gateway's texts may reach the trace log.
//
// Session ids and cookie values are secrets: a copy of a URL, a cookie text or
// a gateway page meant for the log goes through here first. Values are masked
// whole, whatever their length; UrlUtils::Opaquify (a fixed count, and only
// when more text follows) is not enough for the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::logmask {

// What stands in a masked value's place.
inline constexpr const char* kMasked = "<opaque>";

// text with the value after every "DSID=" and "DSDID=" (found ignoring case)
// replaced by kMasked. A value runs to the next "&", ";", ",", quote, angle
// bracket, white space or control character, or to the end of the text.
std::string SessionIdsMasked(std::string_view text);

// At most the first `limit` bytes of a gateway page, for one log line: session
// ids masked as above and, from every mention of a cookie ("Set-Cookie",
// "Cookie:", "document.cookie", in any case) to the end of its line, the value
// after every "=" masked too. Bytes after a NUL are dropped.
std::string PageExcerpt(std::string_view page, std::size_t limit = 512);

}  // namespace tarvo::logmask
