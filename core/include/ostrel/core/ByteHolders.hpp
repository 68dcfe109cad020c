#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelIot {

// Holders of room in a budget that every server shares (ClientBudgets), which
// can be made to let it go: websockets whose clients read nothing. A server
// that needs room for a message finds the holder with the most, of a group or
// of any, whichever server and thread it is on; the holder lets go on its own
// thread. Safe from any thread.
class ByteHolders {
public:
    // What one holder holds, as the holder keeps it up to date.
    struct Holding {
        Holding(std::string group, std::function<void()> letGo) : group(std::move(group)), letGo(std::move(letGo)) {}
        // The address group its bytes count under.
        std::string const group;
        std::atomic<std::size_t> bytes{0};
        // Gives back all it holds and ends the holder, on the holder's own
        // thread (at once when called there, else as soon as it runs there);
        // callable from any thread.
        std::function<void()> const letGo;
    };

    // The holder keeps what this returns for as long as it holds anything;
    // the list forgets it once it is gone.
    std::shared_ptr<Holding> add(std::string group, std::function<void()> letGo);

    // The holding, other than `except`, with the most bytes of `group` (of
    // any group when empty), and more than `least`; none when nobody has.
    std::shared_ptr<Holding> largest(std::string const& group, std::size_t least, Holding const* except) const;

private:
    mutable std::mutex mutex;
    std::vector<std::weak_ptr<Holding>> holdings;
};

}  // namespace OstrelIot
