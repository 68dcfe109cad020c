#pragma once

#include "ostrel/core/AlertType.hpp"
#include "ostrel/core/TagValue.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// How an alert of a definition is acknowledged.
enum class ActiveType : std::int32_t {
    NoAcknowledgement = 0,
    AcknowledgementAndTrigger = 1,
    Acknowledgement = 2,
    Comment = 3,
};

// One parameter of an alert trigger: a tag reference or a constant.
struct TriggerParameter {
    // Unique tag id of the referenced element; empty for a constant.
    std::string tagId;
    // The constant; no value for a tag reference.
    TagValue value;
    // 0 tag reference, 1 constant.
    std::int32_t kind = 0;

    bool operator==(TriggerParameter const&) const = default;
};

struct AlertDefinition {
    std::uint64_t number = 0;
    // Identifies the definition's version in the runtime.
    std::string runtimeId;
    bool messageBox = true;
    ActiveType activeState = ActiveType::NoAcknowledgement;
    // Interpreted by the alert notifier.
    std::int32_t triggerType = 0;
    AlertType messageType = AlertType::Alert;
    // Language number to text; 0 is the default language.
    std::map<std::uint32_t, std::string> texts;
    // At most three, in the order of the project's trigger parameters.
    std::vector<TriggerParameter> triggerParameters;
    std::array<std::string, 4> groups;
    // Unique tag ids of the optional tags of the definition.
    std::optional<std::string> messageDisplayTag;
    std::optional<std::string> acknowledgementTag;
    std::optional<std::string> acknowledgementStateTag;
    std::optional<std::string> disableMessageTriggering;

    bool operator==(AlertDefinition const&) const = default;
};

// One language of the project; the field names are the project file's keys.
struct LanguageInformation {
    std::string CountryNumber;
    std::string CultureCode;

    bool operator==(LanguageInformation const&) const = default;
};

}  // namespace OstrelIot
