#include "ostrel/core/AddressGroup.hpp"
#include "ostrel/core/LoginThrottle.hpp"

#include <gtest/gtest.h>

#include <string>

using OstrelIot::addressGroupOf;

namespace {

// One client, one group: the shares of every server and holder, and the
// password throttle, count a host's addresses of one /64 together.
TEST(AddressGroup, AnIpv4AddressIsItsOwnGroupAndAnIpv6AddressCountsByItsSlash64) {
    struct Case {
        std::string address;
        std::string group;
    };
    Case const cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::2%eth1", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
        {std::string(100, '1'), std::string(100, '1')},
        {"", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(addressGroupOf(c.address), c.group) << c.address;
        EXPECT_EQ(OstrelIot::LoginThrottle::hostOf(c.address), c.group) << "the throttle counts alike: " << c.address;
    }
}

// The networks a shared rate goes round: written alike for an address and
// for its group, and for either form of an IPv4 address.
TEST(AddressGroup, TheNetworksOfAnAddressAreItsSlash16AndSlash24OrItsSlash32AndSlash48) {
    struct Case {
        std::string address;
        std::string wide;
        std::string narrow;
    };
    Case const cases[] = {
        {"192.0.2.7", "192.0.0.0/16", "192.0.2.0/24"},
        {"::ffff:192.0.2.7", "192.0.0.0/16", "192.0.2.0/24"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8::/32", "2001:db8:1::/48"},
        {"2001:db8:1:2::/64", "2001:db8::/32", "2001:db8:1::/48"},
        {"fe80::1%eth0", "fe80::/32", "fe80::/48"},
        {"not an address", "not an address", "not an address"},
        {"1.2.3.4/64", "1.2.3.4/64", "1.2.3.4/64"},
        {std::string(100, '1'), std::string(100, '1'), std::string(100, '1')},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        auto const networks = OstrelIot::addressNetworksOf(c.address);
        EXPECT_EQ(networks[0], c.wide) << c.address;
        EXPECT_EQ(networks[1], c.narrow) << c.address;
    }
}

}  // namespace
