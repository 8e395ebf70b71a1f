// Which "Host" values the shell lets near an allow-list, a prompt or a URL.
//
// A launch string is outside text. Before its host is compared with a list,
// shown to the user, written to the per-user list or put into a URL, it must
// be a plain host: a line feed in it would write two list entries, an "@" or
// "/" would make the URL name another server than the prompt showed.
#pragma once

#include <string_view>

namespace tarvo::app {

// True for "name[:port]", "a.b.c.d[:port]" and "[IPv6][:port]": names of ASCII
// letters, digits, "-" and "_" in non-empty labels, at most one trailing dot;
// a port of 1 to 65535 in decimal digits. False for everything else, among
// them a bare IPv6 address and the allow-list's keywords.
bool IsUsableGatewayHost(std::string_view host);

}  // namespace tarvo::app
