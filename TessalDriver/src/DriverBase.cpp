#include "ostrel/driver/DriverBase.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/SafeName.hpp"
#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/driver/DriverTagDefinitionConverter.hpp"
#include "ostrel/driver/DriverTagValueConverter.hpp"

#include "EnumNumbers.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <variant>

namespace OstrelIot {

namespace {

constexpr auto BELOW_RANGE = static_cast<TagState>(2);

// Refused writes and certificate names come from clients, as fast as they
// like; one budget for the drivers of the process.
LogRepeatLimiter& refusals() {
    static LogRepeatLimiter limiter;
    return limiter;
}
constexpr auto ABOVE_RANGE = static_cast<TagState>(3);

DriverParameters toTexts(ConfigurationMap const& configuration) {
    DriverParameters texts;
    for (auto const& [key, value] : configuration) {
        texts.emplace_hint(texts.end(), key, value.exactText());
    }
    return texts;
}

DriverConnections toDriverConnections(Connections const& connections) {
    DriverConnections result;
    for (auto const& [name, parameters] : connections) {
        result.emplace_hint(result.end(), name, toTexts(parameters));
    }
    return result;
}

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// Ranges are usable when both spans are positive, or when they are equal
// (then values pass through and are only limited).
bool sameRanges(TagDefinitionNumericValues const& range) {
    return range.maxInternal == range.maxExternal && range.minInternal == range.minExternal;
}

bool unusable(TagDefinitionNumericValues const& range) {
    return range.maxInternal - range.minInternal <= 0 || range.maxExternal - range.minExternal <= 0;
}

// toMin + (x - fromMin) * (toMax - toMin) / (fromMax - fromMin), as ranges
// are scaled. A span past the double's range (-1e308 to 1e308) would make
// every value infinite, 0 or NaN: such a span is taken in halves, which
// cannot overflow. A ratio of the spans past the doubles (0 to 1e308 from
// 0 to 1e-308) is taken as the value's share of its span instead.
double mapLinear(double x, double fromMin, double fromMax, double toMin, double toMax) {
    double const fromSpan = fromMax - fromMin;
    double const toSpan = toMax - toMin;
    if (std::isfinite(fromSpan) && std::isfinite(toSpan)) {
        double const factor = toSpan / fromSpan;
        if (std::isfinite(factor) && factor != 0) return toMin + factor * (x - fromMin);
        return toMin + (x - fromMin) / fromSpan * toSpan;
    }
    double const share = (x / 2 - fromMin / 2) / (fromMax / 2 - fromMin / 2);
    return 2 * (toMin / 2 + share * (toMax / 2 - toMin / 2));
}

// The range a Numeric tag's values are scaled and limited by. Designer files
// write 0..0 for "no range": an empty range on either side means none, so a
// tag without one is not clamped to 0 and marked above its range.
TagDefinitionNumericValues const* scalingRange(TagDefinition const& definition) {
    if (definition.type != OstrelIot::TagType::Numeric || !definition.numericValue) return nullptr;
    auto const& range = *definition.numericValue;
    if (range.minInternal == range.maxInternal || range.minExternal == range.maxExternal) return nullptr;
    return &range;
}

}  // namespace

DriverBase::LastElement& DriverBase::TagRecord::at(std::uint32_t index) {
    if (index == 0) return element0;
    if (index <= more.size()) return more[index - 1];
    if (!beyond) beyond = std::make_unique<std::map<std::uint32_t, LastElement>>();
    return (*beyond)[index];
}

DriverBase::DriverBase(DriverName driverName, ConfigurationMap configuration, std::unique_ptr<IDriver> driver,
                       std::unique_ptr<IMessageBuffer> messageBuffer, std::shared_ptr<IBroker> broker,
                       std::unique_ptr<IDirectoryHelper> directoryHelper, std::unique_ptr<IFileHandling> fileHandling,
                       std::unique_ptr<ICertificateReader> certificateReader)
    : driverName(std::move(driverName)),
      configuration(std::move(configuration)),
      driver(std::move(driver)),
      messageBuffer(std::move(messageBuffer)),
      broker(std::move(broker)),
      directoryHelper(std::move(directoryHelper)),
      fileHandling(std::move(fileHandling)),
      certificateReader(std::move(certificateReader)) {
    this->driver->setTagUpdatedListener([this](TagUpdatedMessage message) { onTagUpdated(std::move(message)); });
    dataDirectory = this->directoryHelper->getFolderLocation(OstrelIotDirectory::UserData) / this->driverName.value;
    trustedServersDirectory = dataDirectory / "trustedServers";
}

DriverBase::~DriverBase() { driver->stop(); }

void DriverBase::start() {
    {
        std::lock_guard lock(mutex);
        if (started) return;
    }
    driver->setDataDirectory(dataDirectory);
    driver->setParameters(toTexts(configuration));
    driver->start();

    bool replayed = false;
    std::uint64_t eventsSeen = 0;
    {
        std::lock_guard lock(mutex);
        if (ownDefinitionsSource) {
            // A driver that got them before this start and has not been
            // stopped since has them already.
            if (!driverHasDefinitions) handDefinitionsToDriver();
            replayed = true;
        }
        eventsSeen = definitionEvents;
    }
    if (!replayed) {
        // Outside the lock: this waits for the definition store's thread,
        // which may be delivering a definitions event to us meanwhile.
        auto fetched = broker->getTagDefinitionService()->getTagDefinitionList();
        auto own = ownOf(*fetched);
        std::lock_guard lock(mutex);
        // An event that arrived meanwhile is at least as new as this answer.
        if (definitionEvents == eventsSeen) applyDefinitions(fetched, std::move(own));
    }

    std::lock_guard lock(mutex);
    if (!connections.empty()) doSetConnections(connections);
    started = true;
}

void DriverBase::tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    tagDefinitionListUpdated(makeTagDefinitionList(definitions));
}

// The driver's own definitions are picked out of the list before the lock
// is taken: the value path of every device connection waits for `mutex`,
// and a list of a hundred thousand definitions takes milliseconds to walk.
void DriverBase::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    auto own = ownOf(*definitions);
    std::lock_guard lock(mutex);
    ++definitionEvents;
    applyDefinitions(definitions, std::move(own));
}

std::vector<TagDefinition const*> DriverBase::ownOf(std::vector<TagDefinition> const& definitions) const {
    std::vector<TagDefinition const*> own;
    for (auto const& definition : definitions) {
        if (definition.driver == driverName.value) own.push_back(&definition);
    }
    return own;
}

// Runs under `mutex`; `own` are the driver's definitions in `definitions`.
void DriverBase::applyDefinitions(TagDefinitionList const& definitions, std::vector<TagDefinition const*> own) {
    if (own.empty()) return;
    // The list the driver has already (a list cannot change): the store's
    // event at a start brings the list the start fetched.
    if (definitions == ownDefinitionsSource) return;

    // The records point into the new list from here on; the old one goes
    // only once they do (`ownDefinitionsSource` below).
    for (auto& [id, tag] : tags) {
        tag.definition = nullptr;
        tag.range = nullptr;
    }
    tagAt.clear();
    tagAt.reserve(own.size());
    tags.reserve(own.size());
    for (auto const* definition : own) {
        auto& entry = *tags.try_emplace(definition->id).first;
        auto& tag = entry.second;
        // The first definition of a repeated id counts.
        if (tag.definition == nullptr) {
            tag.definition = definition;
            tag.range = scalingRange(*definition);
            tag.elementCount = DriverTagDefinitionConverter::elementCount(*definition);
            if (tag.more.size() + 1 < tag.elementCount) tag.more.resize(tag.elementCount - 1);
        }
        tagAt.push_back(&entry);
    }
    // Only the current tags keep a record: the tag editor can create and
    // delete tags with fresh ids for as long as the program runs. A tag that
    // comes back is published again with its first value.
    std::erase_if(tags, [](TagEntry const& entry) { return entry.second.definition == nullptr; });
    ownDefinitionsSource = definitions;
    ownDefinitions = std::move(own);
    handDefinitionsToDriver();
    spdlog::info("{}: Got new tag definitions", driverName.value);
}

// Runs under `mutex`: the driver sees definition changes in the order the
// table changed.
void DriverBase::handDefinitionsToDriver() {
    std::vector<DriverTagDefinition> converted;
    std::vector<std::string> ids;
    converted.reserve(ownDefinitions.size());
    ids.reserve(ownDefinitions.size());
    for (auto const* definition : ownDefinitions) {
        converted.push_back(DriverTagDefinitionConverter::toDriverTagDef(*definition));
        ids.push_back(definition->id);
    }
    driver->addTagDefinitions(DriverTagDefinitionList(std::move(converted)));
    driver->registerTagDefinitions(ids);
    driverHasDefinitions = true;
}

DriverBase::TagEntry* DriverBase::findOwnTag(TagUpdatedMessage const& message) {
    if (message.position < tagAt.size()) {
        auto* entry = tagAt[message.position];
        if (entry->first == message.tagId) return entry;
    }
    auto const found = tags.find(message.tagId);
    if (found == tags.end() || found->second.definition == nullptr) return nullptr;
    return &*found;
}

// The value path's working storage: the elements of one message, and the
// tag's name read under the lock for use after it. One per thread, so that
// it keeps its capacity from message to message without being shared.
namespace {

struct ValuePathStorage {
    std::vector<TagFieldValue> elements;
    std::string name;
};
thread_local ValuePathStorage valuePathStorage;

}  // namespace

// The value path, on the thread that reports the value.
void DriverBase::onTagUpdated(TagUpdatedMessage message) {
    auto& storage = valuePathStorage;
    auto& elements = storage.elements;
    elements.clear();
    {
        std::lock_guard lock(mutex);
        auto* entry = findOwnTag(message);
        if (entry == nullptr) return;
        auto& tag = entry->second;
        convertValues(message, *entry, elements);
        keepTextsWithinLength(entry->first, tag, elements);
        std::erase_if(elements, [&](TagFieldValue const& element) { return !hasChanged(tag, element); });
        if (elements.empty()) return;
        storage.name = tag.definition->name;
    }
    // Only what is published needs its time.
    auto const timestamp = message.timestamp ? TimePoint(std::chrono::milliseconds(*message.timestamp)) : now();
    for (auto& element : elements) element.timestamp = timestamp;
    messageBuffer->addUpdate(message.tagId, storage.name, elements);
}

void DriverBase::convertValues(TagUpdatedMessage const& message, TagEntry& entry,
                               std::vector<TagFieldValue>& elements) const {
    auto& tag = entry.second;
    auto const state = static_cast<TagState>(message.state);
    auto const& value = message.value;
    auto const append = [&](std::uint32_t index, TagValue converted) {
        elements.push_back(TagFieldValue{index, std::move(converted), TimePoint{}, state});
    };
    if (value.isBoolArray) {
        elements.reserve(value.getBoolArray().size());
        DriverTagValueConverter::forEachArrayValue(value.getBoolArray(), append);
    } else if (value.isNumberArray) {
        elements.reserve(value.getNumberArray().size());
        DriverTagValueConverter::forEachArrayValue(value.getNumberArray(), append);
    } else if (static_cast<std::int32_t>(state) < 0 && tag.elementCount > 1 && !message.repeated) {
        // An error reported for an array tag concerns the whole tag: every
        // element shows it, so none of them keeps showing a stale good value.
        // A repeated value is no news of the tag: it is what one element
        // showed already, given back after a refused write.
        auto const converted = DriverTagValueConverter::convertTagValue(value);
        elements.reserve(tag.elementCount);
        for (std::uint32_t index = 0; index < tag.elementCount; ++index) append(index, converted);
    } else {
        append(static_cast<std::uint32_t>(message.index), DriverTagValueConverter::convertTagValue(value));
    }
    // Before the scaling, which would hold an infinity to the range's end.
    refuseNumbersThatAreNone(entry.first, tag, elements);
    if (tag.range) {
        for (auto& element : elements) {
            if (element.value.isNumber()) scaleReadValue(element, *tag.range);
        }
    }
}

// One rule for every driver: a float register, an OPC UA Double or a
// runtime's REAL that holds NaN or an infinity gives its element the state
// of a value the tag cannot hold, never OK without a number (a NaN shows as
// no value at all, and an infinity would be held to the range's end as if
// it were a reading).
void DriverBase::refuseNumbersThatAreNone(std::string const& tagId, TagRecord& tag,
                                          std::vector<TagFieldValue>& elements) const {
    std::optional<std::pair<std::uint32_t, double>> refused;
    bool numbers = false;
    for (auto& element : elements) {
        auto* const number = std::get_if<double>(&element.value.value);
        if (number == nullptr) continue;
        if (std::isfinite(*number)) {
            numbers = true;
            continue;
        }
        if (!refused) refused.emplace(element.index, *number);
        element.value = TagValue(0.0);
        if (static_cast<std::int32_t>(element.state) >= 0) element.state = TagState::INTERNAL_ERROR;
    }
    if (!refused) {
        if (numbers) tag.notANumberTold = false;
        return;
    }
    if (tag.notANumberTold) return;
    tag.notANumberTold = true;
    spdlog::error("{}: the device sent {} for element {} of tag {}, which the tag cannot show: it shows an error "
                  "(told again once the tag has had a number)",
                  driverName.value, std::isnan(refused->second) ? "NaN" : refused->second > 0 ? "+Inf" : "-Inf",
                  refused->first, quotedForLog(tagId));
}

// A device's text reaches the tag cache as the tag's at most "maxLength"
// characters (DefinitionBounds::MAX_TEXT_LENGTH where the tag sets none),
// as a written text must fit: what a device sends is the device's to
// choose, and one text of megabytes (an OPC UA string of 10 MB for a tag
// of 32 characters) filled the cache's budget of texts for every writer.
// The first cut of a tag is told in a line; its later ones are not.
void DriverBase::keepTextsWithinLength(std::string const& tagId, TagRecord& tag,
                                       std::vector<TagFieldValue>& elements) const {
    auto const& strings = tag.definition->stringValue;
    std::uint64_t const limit =
        strings && strings->maxLength > 0 ? strings->maxLength : DefinitionBounds::MAX_TEXT_LENGTH;
    for (auto& element : elements) {
        if (!element.value.isText()) continue;
        auto& text = std::get<std::string>(element.value.value);
        auto const bytes = text.size();
        if (!TagTextBounds::cutToCharacters(text, limit) || tag.textCutTold) continue;
        tag.textCutTold = true;
        spdlog::warn(
            "{}: a text of {} bytes from the device for tag {} is cut to the tag's {} characters (told once "
            "a tag)",
            driverName.value, bytes, quotedForLog(tagId), limit);
    }
}

// From the device range into the tag's range. Out-of-range values are
// limited and marked (2 below, 3 above) unless they carry an error already.
// A device's NaN or infinity is refused before (refuseNumbersThatAreNone).
void DriverBase::scaleReadValue(TagFieldValue& element, TagDefinitionNumericValues const& range) {
    auto const raw = element.value.get<double>();
    double scaled = raw;
    if (!sameRanges(range)) {
        if (unusable(range)) return;
        scaled = mapLinear(raw, range.minExternal, range.maxExternal, range.minInternal, range.maxInternal);
    }
    if (element.state == TagState::OK) {
        if (scaled < range.minInternal) element.state = BELOW_RANGE;
        if (scaled > range.maxInternal) element.state = ABOVE_RANGE;
    }
    if (scaled < range.minInternal) scaled = range.minInternal;
    if (scaled > range.maxInternal) scaled = range.maxInternal;
    element.value = TagValue(scaled);
}

// From the tag's range back into the device range, limited to it.
double DriverBase::scaleWriteValue(double value, TagDefinitionNumericValues const& range) {
    double external = value;
    if (!sameRanges(range)) {
        if (unusable(range)) return value;
        external = mapLinear(value, range.minInternal, range.maxInternal, range.minExternal, range.maxExternal);
    }
    if (external < range.minExternal) external = range.minExternal;
    if (external > range.maxExternal) external = range.maxExternal;
    return external;
}

namespace {

// The number a device of that form keeps of `asked`. A float keeps about
// seven digits: 0.1 goes as the float nearest it, which reads back as
// 0.10000000149011612, and is no news to the writer; the float is told as
// the shortest decimal that is that float, so only a number the float
// changes beyond its own digits is told (16777217 as 16777216, 1e-50 as 0).
double sentNumber(double asked, IDriver::DeviceNumber form) {
    switch (form) {
        case IDriver::DeviceNumber::Whole: return std::round(asked);
        case IDriver::DeviceNumber::Single: {
            char text[32];
            auto const written = std::to_chars(std::begin(text), std::end(text), narrowToFloat(asked).held);
            double sent = asked;
            std::from_chars(std::begin(text), written.ptr, sent);
            return sent;
        }
        case IDriver::DeviceNumber::Any: break;
    }
    return asked;
}

// Kind and content; a NaN equals a NaN, so that a device reporting NaN on
// every poll is published once. Looked at only when the plain comparison
// fails, so an unchanged value costs nothing more.
bool sameValue(TagValue const& a, TagValue const& b) {
    if (a == b) return true;
    auto const* x = std::get_if<double>(&a.value);
    auto const* y = std::get_if<double>(&b.value);
    return x != nullptr && y != nullptr && std::isnan(*x) && std::isnan(*y);
}

}  // namespace

// The value comparison looks at kind and content only, never at the time
// stamp: a value repeated with a new time is not published again.
bool DriverBase::hasChanged(TagRecord& tag, TagFieldValue const& element) {
    auto& last = tag.at(element.index);
    if (last.seen && last.state == element.state && sameValue(last.value, element.value)) return false;
    last.value = element.value;
    last.state = element.state;
    last.seen = true;
    return true;
}

void DriverBase::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index) {
    writeTags({WriteTagRequest{tagId, value, index, std::nullopt, TagWriter::System}});
}

// The order goes to the driver whole, so that its queue takes or refuses it
// whole and keeps each writer's writes apart. A value without content fails
// the order from there on; the writes before it are still sent.
bool DriverBase::writeTags(std::vector<WriteTagRequest> const& requests) {
    std::lock_guard lock(mutex);
    std::vector<DriverWrite> order;
    try {
        for (auto const& request : requests) {
            if (auto write = deviceWrite(request)) order.push_back(std::move(*write));
        }
    } catch (...) {
        if (!order.empty()) driver->write(std::move(order));
        throw;
    }
    return order.empty() || driver->write(std::move(order));
}

// Runs under `mutex`. The same steps for a write as for the question
// whether it would be taken, so that a writer that asks first is told what
// the write itself would meet.
DriverBase::Checked DriverBase::check(WriteTagRequest const& request) const {
    Checked checked;
    auto const tag = tags.find(request.id);
    if (tag == tags.end() || tag->second.definition == nullptr) return checked;
    auto const& definition = *tag->second.definition;
    // Cut to the driver's 32 bits, a huge index would land on another element.
    if (request.index >= tag->second.elementCount) {
        checked.kind = "no element";
        checked.reason = fmt::format("has {} element(s), no element {}", tag->second.elementCount, request.index);
        return checked;
    }
    // The tag cache's conversion for internal tags: a value the tag cannot
    // take is refused here, with the same reason, and never reaches the
    // driver. A value without content goes on and fails in the driver's
    // converter.
    auto deviceValue = request.value;
    if (!convertToTagType(deviceValue, definition.type) && request.value.hasValue) {
        checked.kind = "conversion";
        checked.reason = refusedConversionReason(request.value, definition.type);
        return checked;
    }
    // A NaN has no place in any range and no meaning to a device: scaled, it
    // would pass every limit unchanged and reach the device as it is. An
    // infinity is no value a device keeps either (read back, it shows an
    // error): a double register took one from a script.
    if (deviceValue.isNumber() && !std::isfinite(deviceValue.get<double>())) {
        checked.kind = "not a number";
        checked.reason = std::isnan(deviceValue.get<double>()) ? "cannot be written with NaN"
                                                               : "cannot be written with an infinity";
        return checked;
    }
    if (tag->second.range && deviceValue.isNumber()) {
        auto const& range = *tag->second.range;
        auto const external = scaleWriteValue(deviceValue.get<double>(), range);
        // Nothing a device could take: never answered as written.
        if (std::isnan(external)) {
            checked.kind = "not a number";
            checked.reason = fmt::format("cannot be written: scaled into the device's range it is {}",
                                         numberText(external));
            return checked;
        }
        // Held at an end of the device's range: the tag shows that end of
        // its own range (the read maps one onto the other), and the writer
        // is told so, as a read past the range is marked.
        // (Both ranges rise, so past an end of one is past the same end
        // of the other.)
        if (sameRanges(range) || !unusable(range)) {
            auto const written = deviceValue.get<double>();
            if (written < range.minInternal) checked.held = HeldWrite{TagValue(range.minInternal), BELOW_RANGE};
            if (written > range.maxInternal) checked.held = HeldWrite{TagValue(range.maxInternal), ABOVE_RANGE};
        }
        deviceValue = TagValue(external);
    }
    auto driverValue = DriverTagValueConverter::toDriverTagValue(deviceValue);
    auto const index = static_cast<std::int32_t>(request.index);
    auto const driverDefinition = DriverTagDefinitionConverter::toDriverTagDef(definition);
    // What the driver knows from the definition: a tag it never writes, a
    // value its device type cannot hold.
    if (auto reason = driver->refusedWrite(driverDefinition, driverValue, index)) {
        checked.kind = "driver";
        checked.reason = std::move(*reason);
        return checked;
    }
    // A device type of whole numbers or of floats takes the value rounded:
    // the writer is told the value sent, as the tag will show it once read.
    if (driverValue.isNumber) {
        auto const sent = sentNumber(driverValue.getNumber(), driver->deviceNumber(driverDefinition, index));
        if (sent != driverValue.getNumber()) {
            TagFieldValue shown;
            shown.value = TagValue(sent);
            if (tag->second.range) scaleReadValue(shown, *tag->second.range);
            checked.held = HeldWrite{shown.value, checked.held ? checked.held->state : TagState::OK};
        }
    }
    checked.write = DriverWrite{request.id, std::move(driverValue), index, writerLaneOf(request)};
    return checked;
}

// Runs under `mutex`.
std::optional<DriverWrite> DriverBase::deviceWrite(WriteTagRequest const& request) const {
    auto checked = check(request);
    if (!checked.reason.empty()) {
        if (auto const note = refusals().admit(checked.kind)) {
            spdlog::warn("{}: write refused: tag {} {}{}", driverName.value, quotedForLog(request.id), checked.reason,
                         *note);
        }
        return std::nullopt;
    }
    return std::move(checked.write);
}

WriteVerdict DriverBase::checkWrite(WriteTagRequest const& request) const {
    // A value without content fails the write itself ("Value is not of the
    // given type"); the tag's own check names it for the writer.
    if (!request.value.hasValue) return {};
    std::lock_guard lock(mutex);
    auto checked = check(request);
    if (!checked.reason.empty()) return {std::move(checked.reason), std::nullopt};
    if (!checked.write) return {};
    // Taken, but with no way to its device now: a write is not kept for a
    // later link, so the writer hears that it was not done.
    auto const tag = tags.find(request.id);
    if (auto reason = driver->unreachable(DriverTagDefinitionConverter::toDriverTagDef(*tag->second.definition))) {
        return {std::move(reason), std::nullopt};
    }
    return {std::nullopt, std::move(checked.held)};
}

std::optional<std::string> DriverBase::refusedDefinition(TagDefinition const& definition) const {
    if (definition.driver != driverName.value) return std::nullopt;
    return driver->refusedDefinition(DriverTagDefinitionConverter::toDriverTagDef(definition));
}

std::unordered_set<std::string> DriverBase::ownTagIds() const {
    std::lock_guard lock(mutex);
    std::unordered_set<std::string> ids;
    ids.reserve(tags.size());
    for (auto const& [id, tag] : tags) ids.insert(id);
    return ids;
}

void DriverBase::setConnections(Connections const& newConnections) {
    std::lock_guard lock(mutex);
    spdlog::info("{}: Got new connections", driverName.value);
    doSetConnections(newConnections);
    connections = newConnections;
}

// Runs under `mutex`.
void DriverBase::doSetConnections(Connections const& newConnections) {
    driver->addConnections(toDriverConnections(newConnections));
}

Connections DriverBase::getConnections() const {
    std::lock_guard lock(mutex);
    return connections;
}

bool DriverBase::hasImport() { return driver->hasImport(); }

std::vector<TagDefinition> DriverBase::import(std::string const& content) {
    std::vector<TagDefinition> result;
    for (auto const& definition : driver->import(content)) {
        result.push_back(DriverTagDefinitionConverter::fromDriverTagDef(definition, driverName.value));
    }
    return result;
}

std::vector<PEMCertificateInformation> DriverBase::getPEMCertificates() {
    return certificateReader->readCertificates(trustedServersDirectory);
}

bool DriverBase::addPEMCertificate(PEMCertificateInformation const& certificate) {
    // The name becomes a file name in our folder: nothing but one plain name.
    if (!isSafePathComponent(certificate.name)) {
        if (auto const note = refusals().admit("certificate name")) {
            spdlog::error("{}: Refused certificate name {}: not a plain file name{}", driverName.value,
                          quotedForLog(certificate.name), *note);
        }
        return false;
    }
    if (certificateReader->getCertificateFileNameByName(trustedServersDirectory, certificate.name)) return false;
    if (!certificateReader->validatePEM(certificate.pemCertificate)) return false;
    try {
        fileHandling->writeString(certificate.pemCertificate,
                                  trustedServersDirectory / fmt::format("{}.pem", certificate.name));
        restartDriver();
        return true;
    } catch (std::exception const& e) {
        spdlog::error("{}: Couldn't add certificate {}: {}", driverName.value, quotedForLog(certificate.name),
                      e.what());
        return false;
    }
}

bool DriverBase::removePEMCertificate(std::string const& name) {
    auto const fileName = certificateReader->getCertificateFileNameByName(trustedServersDirectory, name);
    if (!fileName) return false;
    try {
        fileHandling->deleteFile(trustedServersDirectory / *fileName);
        // The removal is answered as done: it must outlast a power loss too.
        syncFolder(trustedServersDirectory);
        restartDriver();
        return true;
    } catch (std::exception const& e) {
        spdlog::error("{}: Couldn't remove certificate {}: {}", driverName.value, quotedForLog(name), e.what());
        return false;
    }
}

// Only the driver restarts, so that it reads the folder anew; the buffer and
// the change filter stay.
void DriverBase::restartDriver() {
    driver->stop();
    {
        std::lock_guard lock(mutex);
        started = false;
        // A stopped driver forgets its definitions.
        driverHasDefinitions = false;
    }
    start();
}

}  // namespace OstrelIot
