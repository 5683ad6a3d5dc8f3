// The device's network identity as the IP helper and the resolver report
// it: a host name, a domain and an IPv4 address that tests set.
#pragma once

#include <string>

namespace platform::network {

// Empty host: GetNetworkParams fails. An address of "": the name does not
// resolve.
void SetIdentity(const std::string& host, const std::string& domain, const std::string& address);
void FailNetworkParams(bool fail);

void Reset();

}  // namespace platform::network
