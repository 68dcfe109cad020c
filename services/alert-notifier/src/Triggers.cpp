/*
 * Decides whether the condition of an alert definition holds for the current tag values.
 * ITrigger::trigger collects the definition's constants and tag values into TriggerReadings, and
 * the evaluate of the concrete trigger judges them, mostly through the shared helpers at the top.
 * Parameter 0 is the value under test, parameters 1 and 2 are what it is compared with.
 * TriggerFactory turns a definition's type number into a trigger through one table.
 */
#include "Triggers.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace OstrelIot::AlertNotifier {

namespace {

// Every comparison is an ordered comparison of doubles, so a NaN on either
// side makes it false without a test of its own.

// The number a tag parameter holds; empty for any other reading.
std::optional<double> tagNumber(TriggerReadings const& readings, unsigned int index) {
    // The kind is tested before std::get, which would throw for a text or a boolean.
    auto const* value = readings.tags[index];
    if (value == nullptr || !value->value.isNumber()) return std::nullopt;
    return std::get<double>(value->value.value);
}

// Where a limit comes from, chosen at compile time, so one template serves the constant and the
// tag variants of a trigger.
enum class Source { Constant, Tag };

// Constants and tags are both indexed by parameter number: read<Source::Tag>(readings, 2) is the
// tag of parameter 2.
template <Source S>
std::optional<double> read(TriggerReadings const& readings, unsigned int index) {
    if constexpr (S == Source::Constant) {
        return readings.constants[index];
    } else {
        return tagNumber(readings, index);
    }
}

// The unsigned integer a number converts to, fraction dropped, negative
// numbers to 0; modulo 2^32 above, which keeps the low bits the bit triggers
// read (a plain cast of such a double is undefined behaviour).
std::optional<std::uint32_t> toUnsigned(double number) {
    // NaN needs its own test: it would fail the comparison below and reach the cast.
    if (std::isnan(number)) return std::nullopt;
    // Comes before the test for infinity, so negative infinity gives 0 and only positive infinity
    // gives no number.
    if (number <= 0.0) return 0u;
    if (std::isinf(number)) return std::nullopt;
    // 4294967301.7 is truncated to 4294967301, whose remainder is 5, so bits 0 and 2 are set.
    return static_cast<std::uint32_t>(std::fmod(std::trunc(number), 4294967296.0));
}

// Bits count from 0 at the lowest: for the value 6, bit 1 is set and bit 0 is not. Value bits
// above maxBit do no harm: 260 still has bit 2 set with a maxBit of 7.
bool bitSet(TriggerReadings const& readings, std::uint32_t maxBit) {
    auto const v = tagNumber(readings, 0);
    auto const c1 = readings.constants[1];
    if (!v || !c1) return false;
    auto const value = toUnsigned(*v);
    auto const bit = toUnsigned(*c1);
    // The bound also keeps the shift below 32, the width of the value, from where it would be
    // undefined.
    if (!value || !bit || *bit > maxBit) return false;
    return ((*value >> *bit) & 1u) != 0;
}

// Both limits belong to the range: with 10 and 20, the values 10 and 20 are inside. With the low
// limit above the high one nothing is inside.
template <Source Low, Source High>
bool inside(TriggerReadings const& readings) {
    auto const v = tagNumber(readings, 0);
    auto const low = read<Low>(readings, 1);
    auto const high = read<High>(readings, 2);
    return v && low && high && *low <= *v && *v <= *high;
}

// The opposite of inside only while all three numbers are there; with one missing, both are false.
// A value equal to a limit is not outside.
template <Source Low, Source High>
bool outside(TriggerReadings const& readings) {
    auto const v = tagNumber(readings, 0);
    auto const low = read<Low>(readings, 1);
    auto const high = read<High>(readings, 2);
    return v && low && high && (*v < *low || *v > *high);
}

// Below parameter 1 without the flag, below parameter 2 with it; all three
// readings are needed either way.
template <Source P1, Source P2>
bool lowerHysteresis(TriggerReadings const& readings, bool flag) {
    // With parameters 10 and 12, a value of 11 is false without the flag and true with it. So a
    // condition that became true below 10 holds until the value reaches 12, if the caller passes
    // the flag meanwhile.
    auto const v = tagNumber(readings, 0);
    auto const p1 = read<P1>(readings, 1);
    auto const p2 = read<P2>(readings, 2);
    if (!v || !p1 || !p2) return false;
    return flag ? *v < *p2 : *v < *p1;
}

// Above parameter 2 without the flag, above parameter 1 with it.
template <Source P1, Source P2>
bool greaterHysteresis(TriggerReadings const& readings, bool flag) {
    // The parameters swap roles compared with lowerHysteresis. With 80 and 90, a value of 85 is
    // false without the flag and true with it: it takes more than 90 to begin and 80 or less to
    // end.
    auto const v = tagNumber(readings, 0);
    auto const p1 = read<P1>(readings, 1);
    auto const p2 = read<P2>(readings, 2);
    if (!v || !p1 || !p2) return false;
    return flag ? *v > *p1 : *v > *p2;
}

// Two missing tags count as equal, one missing tag as different from any present one.
bool tagsEqual(TriggerReadings const& readings) {
    auto const* a = readings.tags[0];
    auto const* b = readings.tags[1];
    if (a == nullptr && b == nullptr) return true;
    if (a == nullptr || b == nullptr) return false;
    // Alternative and content; the has-value flag is not compared, so an
    // element without a value equals another without one.
    return a->value == b->value;
}

}  // namespace

// Yields a number only for a parameter of kind 1. A shorter parameter list is no error: trigger
// asks for every slot, and those past the end stay empty.
template <>
std::optional<double> TriggerBase::getValueFromParameter<double>(AlertDefinition const& definition,
                                                                 unsigned int index) {
    if (index >= definition.triggerParameters.size()) return std::nullopt;
    auto const& parameter = definition.triggerParameters[index];
    if (parameter.kind != 1 || !parameter.value.isNumber()) return std::nullopt;
    return std::get<double>(parameter.value.value);
}

TriggerReadings::TriggerReadings(AlertDefinition const& definition, CurrentValueStore const& store,
                                 Constants const& constants)
    : constants(constants) {
    // Holds pointers, not copies. A slot may be null, so the evaluations test for it before
    // reading.
    for (unsigned int i = 0; i < tags.size(); ++i) tags[i] = store.findFieldValue(definition, i);
}

// The constants are read from the definition anew on each call. The hysteresis flag is passed
// through; most triggers ignore it.
bool ITrigger::trigger(AlertDefinition const& definition, bool hysteresis, CurrentValueStore const& store) const {
    TriggerReadings::Constants constants;
    for (unsigned int i = 0; i < constants.size(); ++i) {
        constants[i] = TriggerBase::getValueFromParameter<double>(definition, i);
    }
    return evaluate(TriggerReadings(definition, store, constants), hysteresis);
}

// Never true, which makes it the fallback of the factory for unknown types.
bool NoneTrigger::evaluate(TriggerReadings const&, bool) const { return false; }

bool BooleanTagHighTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const* value = readings.tags[0];
    return value != nullptr && value->value.isBool() && std::get<bool>(value->value.value);
}

// Not the negation of BooleanTagHighTrigger: a missing or non-boolean tag makes both false.
bool BooleanTagLowTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const* value = readings.tags[0];
    return value != nullptr && value->value.isBool() && !std::get<bool>(value->value.value);
}

bool TagEqualTagTrigger::evaluate(TriggerReadings const& readings, bool) const { return tagsEqual(readings); }

// A plain negation, so unlike the number triggers it is true when just one of the tags is missing.
bool TagNotEqualTagTrigger::evaluate(TriggerReadings const& readings, bool) const { return !tagsEqual(readings); }

bool NumberTagBitFromByteTrigger::evaluate(TriggerReadings const& readings, bool) const { return bitSet(readings, 7); }

bool NumberTagBitFromWordTrigger::evaluate(TriggerReadings const& readings, bool) const { return bitSet(readings, 15); }

bool NumberTagEqualConstantTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const v = tagNumber(readings, 0);
    auto const c1 = readings.constants[1];
    // The tolerance is absolute: 0.1 + 0.2 equals 0.3 here, but among numbers from 8192 up
    // neighbouring doubles lie further apart, so only identical ones match.
    return v && c1 && std::fabs(*v - *c1) < 1e-12;
}

bool NumberTagGreaterConstantTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const v = tagNumber(readings, 0);
    auto const c1 = readings.constants[1];
    // Strict: a value equal to the limit does not trigger.
    return v && c1 && *v > *c1;
}

bool NumberTagLowerConstantTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const v = tagNumber(readings, 0);
    auto const c1 = readings.constants[1];
    return v && c1 && *v < *c1;
}

// Parameter 1 is a tag here, so the limit moves with its value; without a number in either tag the
// result is false.
bool NumberTagGreaterNumberTagTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const v = tagNumber(readings, 0);
    auto const t1 = tagNumber(readings, 1);
    return v && t1 && *v > *t1;
}

bool NumberTagLowerNumberTagTrigger::evaluate(TriggerReadings const& readings, bool) const {
    auto const v = tagNumber(readings, 0);
    auto const t1 = tagNumber(readings, 1);
    return v && t1 && *v < *t1;
}

bool NumberTagInsideRangeOfConstantsTrigger::evaluate(TriggerReadings const& readings, bool) const {
    return inside<Source::Constant, Source::Constant>(readings);
}

bool NumberTagInsideRangeOfNumberTagsTrigger::evaluate(TriggerReadings const& readings, bool) const {
    return inside<Source::Tag, Source::Tag>(readings);
}

bool NumberTagOutsideRangeOfConstantsTrigger::evaluate(TriggerReadings const& readings, bool) const {
    return outside<Source::Constant, Source::Constant>(readings);
}

bool NumberTagOutsideRangeOfNumberTagsTrigger::evaluate(TriggerReadings const& readings, bool) const {
    return outside<Source::Tag, Source::Tag>(readings);
}

bool NumberTagGreaterConstantHysteresisConstantTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return greaterHysteresis<Source::Constant, Source::Constant>(readings, flag);
}

// The template arguments stand for parameters 1 and 2 in that order: the tag is the limit without
// the flag, the constant the one with it.
bool NumberTagGreaterConstantHysteresisNumberTagTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return greaterHysteresis<Source::Constant, Source::Tag>(readings, flag);
}

bool NumberTagGreaterNumberTagHysteresisConstantTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return greaterHysteresis<Source::Tag, Source::Constant>(readings, flag);
}

bool NumberTagGreaterNumberTagHysteresisNumberTagTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return greaterHysteresis<Source::Tag, Source::Tag>(readings, flag);
}

bool NumberTagLowerConstantHysteresisConstantTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return lowerHysteresis<Source::Constant, Source::Constant>(readings, flag);
}

// In the lower triggers parameter 1 is the limit without the flag, here the constant; the tag
// applies once the flag is set.
bool NumberTagLowerConstantHysteresisNumberTagTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return lowerHysteresis<Source::Constant, Source::Tag>(readings, flag);
}

bool NumberTagLowerNumberTagHysteresisConstantTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return lowerHysteresis<Source::Tag, Source::Constant>(readings, flag);
}

bool NumberTagLowerNumberTagHysteresisNumberTagTrigger::evaluate(TriggerReadings const& readings, bool flag) const {
    return lowerHysteresis<Source::Tag, Source::Tag>(readings, flag);
}

namespace {

// Gives each class a function of the same type, so that the table can hold them all.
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
// Taken from the table, so an appended type is covered by build and get at once. An entry inserted
// in between would shift the numbers of all types after it.
constexpr TriggerType TYPE_COUNT = static_cast<TriggerType>(std::size(MAKERS));

}  // namespace

// The caller owns a new trigger on each call, and never gets null: types below 0 or above 24 give
// a NoneTrigger.
std::unique_ptr<ITrigger> TriggerFactory::build(TriggerType type) const {
    return (type >= 0 && type < TYPE_COUNT) ? MAKERS[type]() : make<NoneTrigger>();
}

// One shared trigger per type, made on the first call and kept until the program ends, so the
// reference can be held. Unknown types get entry 0, which therefore has to stay NoneTrigger.
ITrigger const& TriggerFactory::get(TriggerType type) {
    static auto const shared = [] {
        std::array<std::unique_ptr<ITrigger>, TYPE_COUNT> triggers;
        for (TriggerType t = 0; t < TYPE_COUNT; ++t) triggers[t] = MAKERS[t]();
        return triggers;
    }();
    return (type >= 0 && type < TYPE_COUNT) ? *shared[type] : *shared[0];
}

}  // namespace OstrelIot::AlertNotifier
