#pragma once

#include "AnswerText.hpp"

#include "ostrel/web/Response.hpp"

#include "ostrel/core/ByteBudget.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TessalWebserver {

// Exported files waiting for their one download, by session and name: the
// grid exports' and the trend exports' alike, each in a file on disk
// (ExportFile), never in memory. A file is offered for LIFETIME to the
// session that made it; the files of one holder together take at most
// MAX_BYTES of the disk, two of the largest exports, so that sessions
// exporting one after the other cannot pile them up, and those of the
// sessions of one remote address at most MAX_BYTES_PER_ADDRESS, one of the
// largest: a client exporting on many sessions leaves the other half to
// everybody else. A file taken for its download keeps its bytes counted
// until the download is written or its connection closes: clients that
// download and never read cannot fill the disk. Used on the server's loop
// only.
class HeldExports {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds LIFETIME{1000};
    static constexpr std::size_t MAX_BYTES = 2 * MAX_EXPORT_BYTES;
    static constexpr std::size_t MAX_BYTES_PER_ADDRESS = MAX_EXPORT_BYTES;

    explicit HeldExports(std::size_t limit = MAX_BYTES, std::size_t share = MAX_BYTES_PER_ADDRESS)
        : budget(limit, share) {}

    // False, and nothing stored, when the file would pass MAX_BYTES or the
    // share of `client`, the remote address of the session; a file of the
    // same name that it replaces counts as given back.
    bool store(std::uint32_t session, std::string const& name, std::shared_ptr<Web::FileBody> file,
               std::string const& client);
    // The file, once and while it is fresh (a timer may be late on a busy
    // loop: the file's age decides); it is gone afterwards either way. Its
    // bytes stay counted while the file is kept (Web::FileBody::keep).
    std::shared_ptr<Web::FileBody> take(std::uint32_t session, std::string const& name);
    void erase(std::uint32_t session, std::string const& name);
    void eraseOldest(std::uint32_t session);
    bool holds(std::uint32_t session, std::string const& name) const;
    std::size_t count(std::uint32_t session) const;
    std::size_t heldBytes() const { return budget.held(); }

private:
    struct File {
        std::shared_ptr<Web::FileBody> file;
        Clock::time_point created;
        // The file's bytes in the budget, given back with the file; a file
        // that replaced a larger one keeps that one's until it goes.
        std::vector<std::shared_ptr<void const>> tickets;
    };
    std::unordered_map<std::uint32_t, std::unordered_map<std::string, File>> bySession;
    ByteBudget budget;
};

}  // namespace OstrelIot::TessalWebserver
