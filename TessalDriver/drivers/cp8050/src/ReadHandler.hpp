#pragma once

#include "CppEdgeData.hpp"
#include "DriverSideTypes.hpp"

#include "ostrel/driver/DriverTagDefinition.hpp"
#include "ostrel/driver/IDriverLogger.hpp"
#include "ostrel/driver/TagUpdatedMessage.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::DriverCp8050 {

// What a value or quality tag needs to show its part of a data point.
struct ValueInformation {
    std::string tagId;
    std::uint32_t bitAddress = 0;
    TagType tagType = TagType::Numeric;
    std::int32_t arraySize = 1;
};

// Tag kinds of the parameter "Type".
enum class EdgeTagKind : std::uint32_t { Value = 1, Quality = 2, Timestamp = 3, SingleState = 4, DoubleState = 5 };

// Reads an unsigned decimal parameter; none when missing, empty, signed,
// not all digits or out of range.
std::optional<std::uint32_t> readUnsignedParameter(DriverTagDefinition const& definition, std::string const& key);

// Turns data-point snapshots into tag updates for the tags bound to them by
// "Topic", each showing the aspect its "Type" names. Driver thread only.
class ReadHandler {
public:
    using Notify = std::function<void(TagUpdatedMessage)>;

    ReadHandler(std::shared_ptr<IDriverLogger> logger, Notify notify);

    // Rebuilds every binding from the driver's definitions.
    void registerTagDefinitions(std::map<std::string, DriverTagDefinition> const& definitions);
    void handleNewValue(CppEdgeData const& snapshot);

    static TagValue convertValue(CppEdgeData const& snapshot, ValueInformation const& information);
    static std::int64_t getTimestamp(CppEdgeData const& snapshot);

private:
    // All bindings of one topic: one lookup per snapshot finds every tag
    // it feeds. Within a kind, tags keep their registration (tag id) order.
    struct TopicBindings {
        std::vector<ValueInformation> values;
        std::vector<ValueInformation> qualities;
        std::vector<std::string> timestamps;
        std::vector<std::string> singleStates;
        std::vector<std::string> doubleStates;
    };

    void send(std::string const& tagId, TagValue value, std::int64_t timestamp,
              TagState state = TagState::OK) const;

    std::shared_ptr<IDriverLogger> logger;
    Notify notify;
    std::unordered_map<std::string, TopicBindings> bindings;
};

}  // namespace OstrelIot::DriverCp8050
