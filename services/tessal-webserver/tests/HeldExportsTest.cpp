// The exported files waiting for their download, within the holder's bytes
// and the share of each remote address.
#include "HeldExports.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace OstrelIot::TessalWebserver {
namespace {

// One client that exports on several sessions holds at most its share, and
// another client's export is still held; a file that replaces one of the
// same name counts that one's bytes as given back, and a file that goes
// gives its bytes back. The cases follow each other on one holder of 100
// bytes, 60 of them an address's.
TEST(HeldExports, TheSessionsOfOneAddressHoldAtMostItsShare) {
    HeldExports files(100, 60);
    struct Case {
        char const* what;
        std::uint32_t session;
        char const* name;
        std::size_t bytes;
        char const* client;
        bool stored;
        std::size_t held;
    };
    Case const cases[] = {
        {"a client's export up to its share", 1, "a", 60, "10.0.0.1", true, 60},
        {"the same client on another session", 2, "b", 1, "10.0.0.1", false, 60},
        {"another client", 3, "c", 40, "10.0.0.2", true, 100},
        {"a third client past the holder's bytes", 4, "d", 1, "10.0.0.3", false, 100},
        {"a smaller file of the same name", 1, "a", 50, "10.0.0.1", true, 100},
        {"a larger one past the share", 1, "a", 61, "10.0.0.1", false, 100},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(files.store(c.session, c.name, std::string(c.bytes, 'x'), c.client), c.stored) << c.what;
        EXPECT_EQ(files.heldBytes(), c.held) << c.what;
    }
    files.erase(1, "a");
    EXPECT_EQ(files.heldBytes(), 40u);
    EXPECT_TRUE(files.store(2, "b", std::string(60, 'y'), "10.0.0.1"));
    EXPECT_EQ(files.heldBytes(), 100u);
}

}  // namespace
}  // namespace OstrelIot::TessalWebserver
