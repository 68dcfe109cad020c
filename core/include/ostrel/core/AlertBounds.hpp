#pragma once

#include "ostrel/core/Alert.hpp"

#include <cstddef>

namespace OstrelIot {

// An alert's text shows the values of tags (%TMotorName%); a text tag may
// hold 64 KiB, and every alert, every row of the alert log and every list
// that shows it would keep that. What a screen can show of one value is
// kept, cut at a character with a mark ("…"), and so is what it can show of
// one text.
inline constexpr std::size_t MAX_ALERT_VALUE_BYTES = 1024;
inline constexpr std::size_t MAX_ALERT_TEXT_BYTES = 4 * 1024;

// What an alert holds in memory, counted as its containers hold it.
inline std::size_t alertHeldBytes(Alert const& alert) {
    std::size_t size = sizeof(Alert) + alert.versionId.size() + alert.comment.size() + alert.group1.size() +
                       alert.group2.size() + alert.group3.size() + alert.group4.size();
    for (auto const& [language, text] : alert.texts) size += 64 + text.size();
    return size;
}

}  // namespace OstrelIot
