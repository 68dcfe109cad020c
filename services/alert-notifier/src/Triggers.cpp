#include "Triggers.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace OstrelIot::AlertNotifier {

namespace {

// Every comparison is an ordered comparison of doubles, so a NaN on either
// side makes it false without a test of its own.

// The readings of one evaluation: the definition's input values are looked
// up once, however many parameters the trigger reads.
class Readings {
public:
    Readings(AlertDefinition const& definition, CurrentValueStore::InputValues const* inputs)
        : definition(definition), inputs(inputs) {}

    TagFieldValue const* field(unsigned int index) const {
        return CurrentValueStore::findFieldValue(inputs, definition, index);
    }
    // The tag number of a parameter: a present number only.
    std::optional<double> tag(unsigned int index) const {
        auto const* value = field(index);
        if (value == nullptr || !value->value.isNumber()) return std::nullopt;
        return std::get<double>(value->value.value);
    }
    std::optional<double> constant(unsigned int index) const {
        return TriggerBase::getValueFromParameter<double>(definition, index);
    }

private:
    AlertDefinition const& definition;
    CurrentValueStore::InputValues const* inputs;
};

enum class Source { Constant, Tag };

template <Source S>
std::optional<double> read(Readings const& readings, unsigned int index) {
    if constexpr (S == Source::Constant) {
        return readings.constant(index);
    } else {
        return readings.tag(index);
    }
}

// The unsigned integer a number converts to, fraction dropped, negative
// numbers to 0; modulo 2^32 above, which keeps the low bits the bit triggers
// read (a plain cast of such a double is undefined behaviour).
std::optional<std::uint32_t> toUnsigned(double number) {
    if (std::isnan(number)) return std::nullopt;
    if (number <= 0.0) return 0u;
    if (std::isinf(number)) return std::nullopt;
    return static_cast<std::uint32_t>(std::fmod(std::trunc(number), 4294967296.0));
}

bool bitSet(AlertDefinition const& definition, CurrentValueStore::InputValues const* inputs, std::uint32_t maxBit) {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const c1 = readings.constant(1);
    if (!v || !c1) return false;
    auto const value = toUnsigned(*v);
    auto const bit = toUnsigned(*c1);
    if (!value || !bit || *bit > maxBit) return false;
    return ((*value >> *bit) & 1u) != 0;
}

template <Source Low, Source High>
bool inside(AlertDefinition const& definition, CurrentValueStore::InputValues const* inputs) {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const low = read<Low>(readings, 1);
    auto const high = read<High>(readings, 2);
    return v && low && high && *low <= *v && *v <= *high;
}

template <Source Low, Source High>
bool outside(AlertDefinition const& definition, CurrentValueStore::InputValues const* inputs) {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const low = read<Low>(readings, 1);
    auto const high = read<High>(readings, 2);
    return v && low && high && (*v < *low || *v > *high);
}

// Below parameter 1 without the flag, below parameter 2 with it; all three
// readings are needed either way.
template <Source P1, Source P2>
bool lowerHysteresis(AlertDefinition const& definition, bool flag, CurrentValueStore::InputValues const* inputs) {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const p1 = read<P1>(readings, 1);
    auto const p2 = read<P2>(readings, 2);
    if (!v || !p1 || !p2) return false;
    return flag ? *v < *p2 : *v < *p1;
}

// Above parameter 2 without the flag, above parameter 1 with it.
template <Source P1, Source P2>
bool greaterHysteresis(AlertDefinition const& definition, bool flag, CurrentValueStore::InputValues const* inputs) {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const p1 = read<P1>(readings, 1);
    auto const p2 = read<P2>(readings, 2);
    if (!v || !p1 || !p2) return false;
    return flag ? *v > *p1 : *v > *p2;
}

bool tagsEqual(AlertDefinition const& definition, CurrentValueStore::InputValues const* inputs) {
    Readings const readings(definition, inputs);
    auto const* a = readings.field(0);
    auto const* b = readings.field(1);
    if (a == nullptr && b == nullptr) return true;
    if (a == nullptr || b == nullptr) return false;
    // Alternative and content; the has-value flag is not compared, so an
    // element without a value equals another without one.
    return a->value == b->value;
}

}  // namespace

template <>
std::optional<double> TriggerBase::getValueFromParameter<double>(AlertDefinition const& definition,
                                                                 unsigned int index) {
    if (index >= definition.triggerParameters.size()) return std::nullopt;
    auto const& parameter = definition.triggerParameters[index];
    if (parameter.kind != 1 || !parameter.value.isNumber()) return std::nullopt;
    return std::get<double>(parameter.value.value);
}

bool NoneTrigger::evaluate(AlertDefinition const&, bool, CurrentValueStore::InputValues const*) const { return false; }

bool BooleanTagHighTrigger::evaluate(AlertDefinition const& definition, bool,
                                     CurrentValueStore::InputValues const* inputs) const {
    auto const* value = CurrentValueStore::findFieldValue(inputs, definition, 0);
    return value != nullptr && value->value.isBool() && std::get<bool>(value->value.value);
}

bool BooleanTagLowTrigger::evaluate(AlertDefinition const& definition, bool,
                                    CurrentValueStore::InputValues const* inputs) const {
    auto const* value = CurrentValueStore::findFieldValue(inputs, definition, 0);
    return value != nullptr && value->value.isBool() && !std::get<bool>(value->value.value);
}

bool TagEqualTagTrigger::evaluate(AlertDefinition const& definition, bool,
                                  CurrentValueStore::InputValues const* inputs) const {
    return tagsEqual(definition, inputs);
}

bool TagNotEqualTagTrigger::evaluate(AlertDefinition const& definition, bool,
                                     CurrentValueStore::InputValues const* inputs) const {
    return !tagsEqual(definition, inputs);
}

bool NumberTagBitFromByteTrigger::evaluate(AlertDefinition const& definition, bool,
                                           CurrentValueStore::InputValues const* inputs) const {
    return bitSet(definition, inputs, 7);
}

bool NumberTagBitFromWordTrigger::evaluate(AlertDefinition const& definition, bool,
                                           CurrentValueStore::InputValues const* inputs) const {
    return bitSet(definition, inputs, 15);
}

bool NumberTagEqualConstantTrigger::evaluate(AlertDefinition const& definition, bool,
                                             CurrentValueStore::InputValues const* inputs) const {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const c1 = readings.constant(1);
    return v && c1 && std::fabs(*v - *c1) < 1e-12;
}

bool NumberTagGreaterConstantTrigger::evaluate(AlertDefinition const& definition, bool,
                                               CurrentValueStore::InputValues const* inputs) const {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const c1 = readings.constant(1);
    return v && c1 && *v > *c1;
}

bool NumberTagLowerConstantTrigger::evaluate(AlertDefinition const& definition, bool,
                                             CurrentValueStore::InputValues const* inputs) const {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const c1 = readings.constant(1);
    return v && c1 && *v < *c1;
}

bool NumberTagGreaterNumberTagTrigger::evaluate(AlertDefinition const& definition, bool,
                                                CurrentValueStore::InputValues const* inputs) const {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const t1 = readings.tag(1);
    return v && t1 && *v > *t1;
}

bool NumberTagLowerNumberTagTrigger::evaluate(AlertDefinition const& definition, bool,
                                              CurrentValueStore::InputValues const* inputs) const {
    Readings const readings(definition, inputs);
    auto const v = readings.tag(0);
    auto const t1 = readings.tag(1);
    return v && t1 && *v < *t1;
}

bool NumberTagInsideRangeOfConstantsTrigger::evaluate(AlertDefinition const& definition, bool,
                                                      CurrentValueStore::InputValues const* inputs) const {
    return inside<Source::Constant, Source::Constant>(definition, inputs);
}

bool NumberTagInsideRangeOfNumberTagsTrigger::evaluate(AlertDefinition const& definition, bool,
                                                       CurrentValueStore::InputValues const* inputs) const {
    return inside<Source::Tag, Source::Tag>(definition, inputs);
}

bool NumberTagOutsideRangeOfConstantsTrigger::evaluate(AlertDefinition const& definition, bool,
                                                       CurrentValueStore::InputValues const* inputs) const {
    return outside<Source::Constant, Source::Constant>(definition, inputs);
}

bool NumberTagOutsideRangeOfNumberTagsTrigger::evaluate(AlertDefinition const& definition, bool,
                                                        CurrentValueStore::InputValues const* inputs) const {
    return outside<Source::Tag, Source::Tag>(definition, inputs);
}

bool NumberTagGreaterConstantHysteresisConstantTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                 CurrentValueStore::InputValues const* inputs) const {
    return greaterHysteresis<Source::Constant, Source::Constant>(definition, flag, inputs);
}

bool NumberTagGreaterConstantHysteresisNumberTagTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                  CurrentValueStore::InputValues const* inputs) const {
    return greaterHysteresis<Source::Constant, Source::Tag>(definition, flag, inputs);
}

bool NumberTagGreaterNumberTagHysteresisConstantTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                  CurrentValueStore::InputValues const* inputs) const {
    return greaterHysteresis<Source::Tag, Source::Constant>(definition, flag, inputs);
}

bool NumberTagGreaterNumberTagHysteresisNumberTagTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                   CurrentValueStore::InputValues const* inputs) const {
    return greaterHysteresis<Source::Tag, Source::Tag>(definition, flag, inputs);
}

bool NumberTagLowerConstantHysteresisConstantTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                               CurrentValueStore::InputValues const* inputs) const {
    return lowerHysteresis<Source::Constant, Source::Constant>(definition, flag, inputs);
}

bool NumberTagLowerConstantHysteresisNumberTagTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                CurrentValueStore::InputValues const* inputs) const {
    return lowerHysteresis<Source::Constant, Source::Tag>(definition, flag, inputs);
}

bool NumberTagLowerNumberTagHysteresisConstantTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                CurrentValueStore::InputValues const* inputs) const {
    return lowerHysteresis<Source::Tag, Source::Constant>(definition, flag, inputs);
}

bool NumberTagLowerNumberTagHysteresisNumberTagTrigger::evaluate(AlertDefinition const& definition, bool flag,
                                                                 CurrentValueStore::InputValues const* inputs) const {
    return lowerHysteresis<Source::Tag, Source::Tag>(definition, flag, inputs);
}

namespace {

template <typename T>
std::unique_ptr<ITrigger> make() {
    return std::make_unique<T>();
}

using Maker = std::unique_ptr<ITrigger> (*)();

// Index = trigger type; 9 and 23 make the same class.
constexpr Maker MAKERS[] = {
    make<NoneTrigger>,
    make<NumberTagBitFromByteTrigger>,
    make<NumberTagBitFromWordTrigger>,
    make<BooleanTagLowTrigger>,
    make<BooleanTagHighTrigger>,
    make<NumberTagLowerConstantTrigger>,
    make<NumberTagEqualConstantTrigger>,
    make<NumberTagGreaterConstantTrigger>,
    make<NumberTagLowerNumberTagTrigger>,
    make<TagEqualTagTrigger>,
    make<NumberTagGreaterNumberTagTrigger>,
    make<NumberTagInsideRangeOfConstantsTrigger>,
    make<NumberTagOutsideRangeOfConstantsTrigger>,
    make<NumberTagInsideRangeOfNumberTagsTrigger>,
    make<NumberTagOutsideRangeOfNumberTagsTrigger>,
    make<NumberTagLowerConstantHysteresisConstantTrigger>,
    make<NumberTagGreaterConstantHysteresisConstantTrigger>,
    make<NumberTagLowerNumberTagHysteresisConstantTrigger>,
    make<NumberTagGreaterNumberTagHysteresisConstantTrigger>,
    make<NumberTagLowerConstantHysteresisNumberTagTrigger>,
    make<NumberTagGreaterConstantHysteresisNumberTagTrigger>,
    make<NumberTagLowerNumberTagHysteresisNumberTagTrigger>,
    make<NumberTagGreaterNumberTagHysteresisNumberTagTrigger>,
    make<TagEqualTagTrigger>,
    make<TagNotEqualTagTrigger>,
};
constexpr TriggerType TYPE_COUNT = static_cast<TriggerType>(std::size(MAKERS));

}  // namespace

std::unique_ptr<ITrigger> TriggerFactory::build(TriggerType type) const {
    return (type >= 0 && type < TYPE_COUNT) ? MAKERS[type]() : make<NoneTrigger>();
}

ITrigger const& TriggerFactory::get(TriggerType type) {
    static auto const shared = [] {
        std::array<std::unique_ptr<ITrigger>, TYPE_COUNT> triggers;
        for (TriggerType t = 0; t < TYPE_COUNT; ++t) triggers[t] = MAKERS[t]();
        return triggers;
    }();
    return (type >= 0 && type < TYPE_COUNT) ? *shared[type] : *shared[0];
}

}  // namespace OstrelIot::AlertNotifier
