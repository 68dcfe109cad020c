#pragma once

#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"

#include "ostrel/core/AlertDefinition.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace OstrelIot::AlertNotifier {

// The number of a definition's trigger kind; 1 to 24 are known, every other
// number never triggers.
using TriggerType = std::int32_t;

// What one evaluation reads, per parameter the triggers read: the value of a
// tag reference (null for a constant, a parameter past the list or a tag that
// has sent nothing) and the number of a constant.
struct TriggerReadings {
    using Constants = std::array<std::optional<double>, EvaluationRecord::READ_PARAMETERS>;

    std::array<TagFieldValue const*, EvaluationRecord::READ_PARAMETERS> tags{};
    Constants const& constants;

    // The tag-batch path: the record's inputs by their numbers.
    TriggerReadings(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs)
        : constants(record.constants) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            auto const input = record.parameterInputs[i];
            if (input != EvaluationRecord::NO_INPUT) tags[i] = inputs.input(input);
        }
    }
    // The values the store holds for the definition's tags, by their ids;
    // the constants are the caller's, read from the definition.
    TriggerReadings(AlertDefinition const& definition, CurrentValueStore const& store, Constants const& constants);
};

// Answers whether the condition of a definition holds for the current
// values. Triggers keep no state: one object serves every definition.
class ITrigger {
public:
    virtual ~ITrigger() = default;
    // The flag selects the second limit of the hysteresis triggers.
    bool trigger(AlertDefinition const& definition, bool hysteresis, CurrentValueStore const& store) const;
    // The same on the readings of one evaluation.
    virtual bool evaluate(TriggerReadings const& readings, bool hysteresis) const = 0;
};

class NoneTrigger : public ITrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class BooleanTagHighTrigger : public ITrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class BooleanTagLowTrigger : public ITrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class TagEqualTagTrigger : public ITrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class TagNotEqualTagTrigger : public ITrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

class TriggerBase : public ITrigger {
public:
    // The number of a constant parameter; empty for a tag reference, a
    // missing parameter or a constant that is no number.
    template <typename T>
    static std::optional<T> getValueFromParameter(AlertDefinition const& definition, unsigned int index);
};

template <>
std::optional<double> TriggerBase::getValueFromParameter<double>(AlertDefinition const& definition, unsigned int index);

class NumberTagBitFromByteTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagBitFromWordTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagEqualConstantTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagGreaterConstantTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagLowerConstantTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagGreaterNumberTagTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagLowerNumberTagTrigger : public TriggerBase {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

class NumberTagInsideRangeTrigger : public TriggerBase {};
class NumberTagInsideRangeOfConstantsTrigger : public NumberTagInsideRangeTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagInsideRangeOfNumberTagsTrigger : public NumberTagInsideRangeTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

class NumberTagOutsideRangeTrigger : public TriggerBase {};
class NumberTagOutsideRangeOfConstantsTrigger : public NumberTagOutsideRangeTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagOutsideRangeOfNumberTagsTrigger : public NumberTagOutsideRangeTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

class NumberTagGreaterHysteresisTrigger : public TriggerBase {};
class NumberTagGreaterConstantHysteresisConstantTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagGreaterConstantHysteresisNumberTagTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagGreaterNumberTagHysteresisConstantTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagGreaterNumberTagHysteresisNumberTagTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

class NumberTagLowerHysteresisTrigger : public TriggerBase {};
class NumberTagLowerConstantHysteresisConstantTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagLowerConstantHysteresisNumberTagTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagLowerNumberTagHysteresisConstantTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};
class NumberTagLowerNumberTagHysteresisNumberTagTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(TriggerReadings const&, bool) const override;
};

// Evaluates the record's trigger on the input values laid out after it.
inline bool evaluate(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs, bool hysteresis) {
    return record.trigger->evaluate(TriggerReadings(record, inputs), hysteresis);
}

class TriggerFactory {
public:
    // A new trigger owned by the caller.
    std::unique_ptr<ITrigger> build(TriggerType type) const;
    // The shared trigger of a type. Triggers keep no state, so the hot path
    // (every element of every tag batch) takes this one instead of
    // allocating a trigger per evaluation.
    static ITrigger const& get(TriggerType type);
};

}  // namespace OstrelIot::AlertNotifier
