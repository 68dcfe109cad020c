#pragma once

#include <array>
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

// The wider networks an address or a group of addressGroupOf lies in, widest
// first: for IPv4 its /16 and its /24, for IPv6 its /32 and its /48 (what
// one site and one customer are commonly given). Where a few guessers share
// a rate with everybody else, it is given out in turn over these, so that
// many addresses of one network get no more turns than one address of
// another. Anything that is no address is both of its own.
std::array<std::string, 2> addressNetworksOf(std::string_view address);

}  // namespace OstrelIot
