#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/HeapBytes.hpp"

#include <cstddef>

namespace OstrelIot {

// An alert's text shows the values of tags (%TMotorName%); a text tag may
// hold 64 KiB, and every alert, every row of the alert log and every list
// that shows it would keep that. What a screen can show of one value is
// kept, cut at a character with a mark ("…"), and so is what it can show of
// one text.
inline constexpr std::size_t MAX_ALERT_VALUE_BYTES = 1024;
inline constexpr std::size_t MAX_ALERT_TEXT_BYTES = 4 * 1024;

// What an alert holds in memory as a shared object, counted as the heap
// holds it (HeapBytes.hpp): the bounds of the alerts that wait and of the
// grids' cache are set in bytes of memory, not of characters.
inline std::size_t alertHeldBytes(Alert const& alert) {
    std::size_t size = sharedObjectBytes<Alert>() + heapBytes(alert.versionId) + heapBytes(alert.comment) +
                       heapBytes(alert.group1) + heapBytes(alert.group2) + heapBytes(alert.group3) +
                       heapBytes(alert.group4);
    for (auto const& [language, text] : alert.texts) {
        size += treeNodeBytes<decltype(alert.texts)::value_type>() + heapBytes(text);
    }
    return size;
}

}  // namespace OstrelIot
