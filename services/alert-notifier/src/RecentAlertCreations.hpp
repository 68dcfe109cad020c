#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

namespace OstrelIot::AlertNotifier {

// The alerts this connection logged at times newer than the file held when
// it was opened, and not gone since: a creation at such a time learns here
// whether its alert is logged already. The look-up in the file would visit
// every alert of the same time (its index is on the time alone), a thousand
// for a tag batch that raises a thousand alerts. Times up to storedUpTo are
// looked up in the file.
class RecentAlertCreations {
public:
    // Whether only this connection can have logged an alert at the time.
    bool covers(std::int64_t time) const { return time > storedUpTo; }
    // The id of the alert of the definition logged at the time, if any.
    std::optional<std::uint64_t> find(std::int64_t time, std::uint64_t definitionNumber) const;
    // The file holds alerts up to the time, logged by others or before.
    void storedUntil(std::int64_t time);
    void remember(std::int64_t time, std::uint64_t definitionNumber, std::uint64_t id);
    // A gone alert is no longer the one a creation at its time finds.
    void forgetGone(std::uint64_t id);
    // What was remembered is no longer sure to be in the file (a batch was
    // rolled back): it is all looked up there again.
    void forgetAll();
    // The alerts before the time may have been deleted: looked up in the
    // file again.
    void forgetBefore(std::int64_t time);

private:
    void dropBefore(std::int64_t time);

    std::int64_t storedUpTo = std::numeric_limits<std::int64_t>::min();
    // Where an alert is remembered: its creation time and definition.
    struct Place {
        std::int64_t time;
        std::uint64_t definitionNumber;
    };
    // Creation time to definition number to id, and id to its place: a gone
    // alert is found by its keys, never by a walk through the thousands of
    // alerts a tag batch raises at one time.
    std::map<std::int64_t, std::unordered_map<std::uint64_t, std::uint64_t>> creations;
    std::unordered_map<std::uint64_t, Place> places;
};

}  // namespace OstrelIot::AlertNotifier
