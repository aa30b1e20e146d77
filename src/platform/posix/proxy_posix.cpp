// Without an installed lookup (the plain build), requests follow libcurl's environment variables.
#include "platform/proxy.h"

namespace platform {

base::Result<ProxyRoute> platformProxy(const std::string&) { return ProxyRoute{}; }

}  // namespace platform
