// The exported files waiting for their download, within the holder's bytes
// and the share of each remote address.
#include "HeldExports.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::TessalWebserver {
namespace {

// A file of so many bytes; its descriptor is none, the holder only counts.
std::shared_ptr<Web::FileBody> fileOf(std::size_t bytes) { return std::make_shared<Web::FileBody>(-1, bytes); }

// One client that exports on several sessions holds at most its share, and
// another client's export is still held up to where the last quarter kept
// for newcomers begins; a newcomer takes its small room from that quarter; a
// file that replaces one of the same name counts that one's bytes as given
// back, and a file that goes gives its bytes back. The cases follow each
// other on one holder of 100 bytes, 60 of them an address's, the last 25
// for addresses that then hold at most 3.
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
        {"another client into the newcomers' quarter", 3, "c", 16, "10.0.0.2", false, 60},
        {"another client up to the newcomers' quarter", 3, "c", 15, "10.0.0.2", true, 75},
        {"a newcomer within its room", 4, "d", 3, "10.0.0.3", true, 78},
        {"a newcomer past its room", 5, "e", 4, "10.0.0.4", false, 78},
        {"a smaller file of the same name", 1, "a", 50, "10.0.0.1", true, 78},
        {"a larger one past the share", 1, "a", 61, "10.0.0.1", false, 78},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(files.store(c.session, c.name, fileOf(c.bytes), c.client), c.stored) << c.what;
        EXPECT_EQ(files.heldBytes(), c.held) << c.what;
    }
    files.erase(1, "a");
    EXPECT_EQ(files.heldBytes(), 18u);
    EXPECT_TRUE(files.store(2, "b", fileOf(57), "10.0.0.1"));
    EXPECT_EQ(files.heldBytes(), 75u);
}

// A file taken for its download keeps its bytes counted while the download
// holds it: a client that downloads and never reads cannot make room for
// more files on the disk. A file offered too long is not given, and its
// bytes go at once.
TEST(HeldExports, ATakenFileKeepsItsBytesUntilItsDownloadLetsItGo) {
    HeldExports files(100, 60);
    ASSERT_TRUE(files.store(1, "a", fileOf(60), "10.0.0.1"));
    auto taken = files.take(1, "a");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->size(), 60u);
    EXPECT_EQ(files.count(1), 0u);
    EXPECT_EQ(files.take(1, "a"), nullptr) << "a file is given once";
    EXPECT_EQ(files.heldBytes(), 60u);
    EXPECT_FALSE(files.store(2, "b", fileOf(1), "10.0.0.1")) << "the download still holds the address's share";
    taken.reset();
    EXPECT_EQ(files.heldBytes(), 0u);
    EXPECT_TRUE(files.store(2, "b", fileOf(60), "10.0.0.1"));
}

}  // namespace
}  // namespace OstrelIot::TessalWebserver
