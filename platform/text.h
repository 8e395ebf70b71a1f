// Small text chores that several units share: one copy of each, so that they
// cannot drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::text {

// A copy with "A".."Z" made "a".."z" and every other byte as it was, whatever
// the process's locale says: host names, digests and media types are ASCII.
std::string AsciiLower(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each.
std::string LowerHex(const unsigned char* bytes, std::size_t length);

// "[::1]" is how an IPv6 host appears in URLs; everything else names the host
// as it stands. Gives the host without the brackets.
std::string StripBrackets(std::string_view host);

}  // namespace tarvo::text
