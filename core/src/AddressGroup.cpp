#include "ostrel/core/AddressGroup.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace OstrelIot {

std::string addressGroupOf(std::string_view address) {
    // A link-local IPv6 address names its interface after "%": the host is
    // the same on whichever it comes.
    auto const withoutZone = address.substr(0, address.find('%'));
    std::array<char, INET6_ADDRSTRLEN> text{};
    // inet_pton wants a terminated text; anything longer is no address.
    if (withoutZone.size() >= text.size()) return std::string(address);
    std::copy(withoutZone.begin(), withoutZone.end(), text.begin());
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.data(), bytes.data()) == 1) return std::string(address);
    if (inet_pton(AF_INET6, text.data(), bytes.data()) != 1) return std::string(address);
    static constexpr std::array<unsigned char, 12> V4_MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(V4_MAPPED.begin(), V4_MAPPED.end(), bytes.begin())) {
        inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size());
        return text.data();
    }
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/64";
}

std::array<std::string, 2> addressNetworksOf(std::string_view address) {
    auto const group = addressGroupOf(address);
    // An IPv6 group is written with "/64" after its address.
    std::string_view bare = group;
    if (bare.ends_with("/64")) bare.remove_suffix(3);
    std::array<char, INET6_ADDRSTRLEN> text{};
    std::array<std::string, 2> const none{group, group};
    if (bare.size() >= text.size()) return none;
    std::copy(bare.begin(), bare.end(), text.begin());
    std::array<unsigned char, 16> bytes{};
    auto const network = [&](int family, std::size_t keptBytes, char const* length) {
        auto masked = bytes;
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(keptBytes), masked.end(), 0);
        std::array<char, INET6_ADDRSTRLEN> written{};
        inet_ntop(family, masked.data(), written.data(), written.size());
        return std::string(written.data()) + length;
    };
    // Either an IPv4 address as it is, or an IPv6 group.
    if (bare.size() != group.size()) {
        if (inet_pton(AF_INET6, text.data(), bytes.data()) != 1) return none;
        return {network(AF_INET6, 4, "/32"), network(AF_INET6, 6, "/48")};
    }
    if (inet_pton(AF_INET, text.data(), bytes.data()) != 1) return none;
    return {network(AF_INET, 2, "/16"), network(AF_INET, 3, "/24")};
}

}  // namespace OstrelIot
