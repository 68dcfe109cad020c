#pragma once

#include "AnswerText.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace OstrelIot::TessalWebserver {

// Exported files waiting for their one download, by session and name: the
// grid exports' and the trend exports' alike. A file is offered for
// LIFETIME to the session that made it; the files of one holder together
// hold at most MAX_BYTES, two of the largest exports, so that sessions
// exporting one after the other cannot pile them up. Used on the server's
// loop only.
class HeldExports {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds LIFETIME{1000};
    static constexpr std::size_t MAX_BYTES = 2 * MAX_EXPORT_BYTES;

    // False, and nothing stored, when the file would pass MAX_BYTES; a file
    // of the same name that it replaces counts as given back.
    bool store(std::uint32_t session, std::string const& name, std::string content);
    // The file, once and while it is fresh (a timer may be late on a busy
    // loop: the file's age decides); it is gone afterwards either way.
    std::optional<std::string> take(std::uint32_t session, std::string const& name);
    void erase(std::uint32_t session, std::string const& name);
    void eraseOldest(std::uint32_t session);
    bool holds(std::uint32_t session, std::string const& name) const;
    std::size_t count(std::uint32_t session) const;
    std::size_t heldBytes() const { return bytes; }

private:
    struct File {
        std::string content;
        Clock::time_point created;
    };
    std::unordered_map<std::uint32_t, std::unordered_map<std::string, File>> bySession;
    std::size_t bytes = 0;
};

}  // namespace OstrelIot::TessalWebserver
