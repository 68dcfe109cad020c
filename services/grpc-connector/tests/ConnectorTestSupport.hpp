#pragma once

// Small helpers of the connector's tests: tag values and a tag-info double.
#include "TagInfo.hpp"

#include "ostrel/core/Tag.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace OstrelIot::gRPCConnector::Testing {

inline TimePoint at(std::int64_t millis) { return TimePoint{std::chrono::milliseconds(millis)}; }

inline TagFieldValue element(std::uint32_t index, TagValue value, std::int64_t millis, TagState state = TagState::OK) {
    return TagFieldValue{index, std::move(value), at(millis), state};
}

inline TagUpdate update(std::string id, std::string name, std::vector<TagFieldValue> values) {
    return TagUpdate{std::move(id), std::move(name), std::nullopt, std::move(values)};
}

// The application layer's answer to "is this tag an array", fixed by the test.
struct ArrayTags : ITagDefInfo {
    std::set<std::string> ids;
    bool isArray(std::string const& tagId) const override { return ids.contains(tagId); }
};

}  // namespace OstrelIot::gRPCConnector::Testing
