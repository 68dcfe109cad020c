#pragma once

#include "CurrentValueStore.hpp"

#include "ostrel/core/AlertDefinition.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace OstrelIot::AlertNotifier {

// The number of a definition's trigger kind; 1 to 24 are known, every other
// number never triggers.
using TriggerType = std::int32_t;

// Answers whether the condition of a definition holds for the current
// values. Triggers keep no state: one object serves every definition.
class ITrigger {
public:
    virtual ~ITrigger() = default;
    // The flag selects the second limit of the hysteresis triggers.
    bool trigger(AlertDefinition const& definition, bool hysteresis, CurrentValueStore const& store) const {
        return evaluate(definition, hysteresis, store.findInputValues(definition.number));
    }
    // The same on the definition's input values (null when none was
    // received). The tag-batch path has just stored the value into them: a
    // second look-up by definition number would cost a hash, a division and
    // a walk through a table of ten thousand entries per evaluation.
    virtual bool evaluate(AlertDefinition const& definition, bool hysteresis,
                          CurrentValueStore::InputValues const* inputs) const = 0;
};

class NoneTrigger : public ITrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class BooleanTagHighTrigger : public ITrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class BooleanTagLowTrigger : public ITrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class TagEqualTagTrigger : public ITrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class TagNotEqualTagTrigger : public ITrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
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
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagBitFromWordTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagEqualConstantTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagGreaterConstantTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagLowerConstantTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagGreaterNumberTagTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagLowerNumberTagTrigger : public TriggerBase {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};

class NumberTagInsideRangeTrigger : public TriggerBase {};
class NumberTagInsideRangeOfConstantsTrigger : public NumberTagInsideRangeTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagInsideRangeOfNumberTagsTrigger : public NumberTagInsideRangeTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};

class NumberTagOutsideRangeTrigger : public TriggerBase {};
class NumberTagOutsideRangeOfConstantsTrigger : public NumberTagOutsideRangeTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagOutsideRangeOfNumberTagsTrigger : public NumberTagOutsideRangeTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};

class NumberTagGreaterHysteresisTrigger : public TriggerBase {};
class NumberTagGreaterConstantHysteresisConstantTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagGreaterConstantHysteresisNumberTagTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagGreaterNumberTagHysteresisConstantTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagGreaterNumberTagHysteresisNumberTagTrigger : public NumberTagGreaterHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};

class NumberTagLowerHysteresisTrigger : public TriggerBase {};
class NumberTagLowerConstantHysteresisConstantTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagLowerConstantHysteresisNumberTagTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagLowerNumberTagHysteresisConstantTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};
class NumberTagLowerNumberTagHysteresisNumberTagTrigger : public NumberTagLowerHysteresisTrigger {
public:
    bool evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const override;
};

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
