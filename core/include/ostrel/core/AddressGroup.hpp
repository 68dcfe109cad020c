#pragma once

#include <string>
#include <string_view>

namespace OstrelIot {

// The group a remote address is counted in wherever a client gets a share
// (connections, sessions, request bodies, answers, worker places, cyclic
// tasks, password checks): what one client controls. An IPv4 address on its
// own, also when written as an IPv4-mapped IPv6 address; an IPv6 address by
// its /64, which one host is given whole and may use address by address;
// anything else as it is. A client that spreads over its /64 thus still
// holds one share, not one per address.
std::string addressGroupOf(std::string_view address);

}  // namespace OstrelIot
