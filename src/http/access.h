// The access rule of the program's private endpoints: only pages of the local site, reached through a
// loopback address, may use them.
#pragma once

#include <string_view>

#include "http/http.h"

namespace http {

// True for a loopback address in literal form: IPv4 in 127.0.0.0/8, the IPv6 address ::1, or the
// IPv4-mapped IPv6 form of a 127.0.0.0/8 address. Names ("localhost") and literals with a zone index
// ("::1%lo") are not.
bool isLoopbackHost(std::string_view host);

// True when all of these hold:
// - the peer (Request::remoteAddr, "ip:port") is a loopback address;
// - the request's host splits into host and port, and its host part is a loopback literal or exactly
//   "localhost" (a host without a port fails);
// - the header "X-Corvane-Docs" has exactly the value endpointName;
// - when requireOrigin is set, "Origin" is "http://" followed by the whole host, port included.
bool checkPrivateAccess(const Request& r, std::string_view endpointName, bool requireOrigin);

}  // namespace http
