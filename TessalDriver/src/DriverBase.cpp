#include "ostrel/driver/DriverBase.hpp"

#include "ostrel/core/SafeName.hpp"
#include "ostrel/driver/DriverTagDefinitionConverter.hpp"
#include "ostrel/driver/DriverTagValueConverter.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>

namespace OstrelIot {

namespace {

constexpr auto BELOW_RANGE = static_cast<TagState>(2);
constexpr auto ABOVE_RANGE = static_cast<TagState>(3);

DriverParameters toTexts(ConfigurationMap const& configuration) {
    DriverParameters texts;
    for (auto const& [key, value] : configuration) {
        texts.emplace_hint(texts.end(), key, value.toString());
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

TimePoint now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Ranges are usable when both spans are positive, or when they are equal
// (then values pass through and are only limited).
bool sameRanges(TagDefinitionNumericValues const& range) {
    return range.maxInternal == range.maxExternal && range.minInternal == range.minExternal;
}

bool unusable(TagDefinitionNumericValues const& range) {
    return range.maxInternal - range.minInternal <= 0 || range.maxExternal - range.minExternal <= 0;
}

}  // namespace

DriverBase::LastElement& DriverBase::LastElements::at(std::uint32_t index) {
    if (index < byIndex.size()) return byIndex[index];
    return beyond[index];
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
        if (!tagDefinitions.empty()) {
            applyDefinitions(tagDefinitions, true);
            replayed = true;
        }
        eventsSeen = definitionEvents;
    }
    if (!replayed) {
        // Outside the lock: this waits for the definition store's thread,
        // which may be delivering a definitions event to us meanwhile.
        auto fetched = broker->getTagDefinitionService()->getTagDefinitions();
        std::lock_guard lock(mutex);
        // An event that arrived meanwhile is at least as new as this answer.
        if (definitionEvents == eventsSeen) applyDefinitions(fetched, false);
    }

    std::lock_guard lock(mutex);
    if (!connections.empty()) doSetConnections(connections);
    started = true;
}

void DriverBase::tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    std::lock_guard lock(mutex);
    ++definitionEvents;
    applyDefinitions(definitions, false);
}

// Runs under `mutex`.
void DriverBase::applyDefinitions(std::vector<TagDefinition> const& definitions, bool replay) {
    std::vector<TagDefinition const*> own;
    for (auto const& definition : definitions) {
        if (definition.driver == driverName.value) own.push_back(&definition);
    }
    if (own.empty()) return;

    std::unordered_map<std::string, OwnTag> newTags;
    std::vector<DriverTagDefinition> driverDefinitions;
    std::vector<std::string> ids;
    driverDefinitions.reserve(own.size());
    ids.reserve(own.size());
    for (auto const* definition : own) {
        OwnTag tag;
        tag.name = definition->name;
        if (definition->type == OstrelIot::TagType::Numeric) tag.range = definition->numericValue;
        tag.elementCount = DriverTagDefinitionConverter::elementCount(*definition);
        auto& last = lastValues[definition->id];
        if (last.byIndex.size() < tag.elementCount) last.byIndex.resize(tag.elementCount);
        tag.last = &last;
        // The first definition of a repeated id counts.
        newTags.emplace(definition->id, std::move(tag));
        driverDefinitions.push_back(DriverTagDefinitionConverter::toDriverTagDef(*definition));
        ids.push_back(definition->id);
    }
    driver->addTagDefinitions(driverDefinitions);
    driver->registerTagDefinitions(ids);
    ownTags = std::move(newTags);
    if (!replay) {
        spdlog::info("{}: Got new tag definitions", driverName.value);
        tagDefinitions = definitions;
    }
}

// The value path, on the thread that reports the value.
void DriverBase::onTagUpdated(TagUpdatedMessage message) {
    TagUpdate update;
    {
        std::lock_guard lock(mutex);
        auto const tag = ownTags.find(message.tagId);
        if (tag == ownTags.end()) return;
        auto const timestamp = message.timestamp ? TimePoint(std::chrono::milliseconds(*message.timestamp)) : now();
        // Converted straight into the update, then the unchanged elements
        // are dropped: one list per message, no copy.
        convertValues(message, tag->second, timestamp, update.values);
        std::erase_if(update.values, [&](TagFieldValue const& element) { return !hasChanged(tag->second, element); });
        if (update.values.empty()) return;
        update.name = tag->second.name;
    }
    update.id = std::move(message.tagId);
    messageBuffer->addMessage(std::move(update));
}

void DriverBase::convertValues(TagUpdatedMessage const& message, OwnTag const& tag, TimePoint timestamp,
                               std::vector<TagFieldValue>& elements) const {
    auto const state = static_cast<TagState>(message.state);
    auto const& value = message.value;
    if (value.isArray) {
        auto converted = value.isBoolArray ? DriverTagValueConverter::convertArrayValues(value.getBoolArray())
                                           : DriverTagValueConverter::convertArrayValues(value.getNumberArray());
        elements.reserve(converted.size());
        for (auto& [index, element] : converted) {
            elements.push_back(TagFieldValue{index, std::move(element), timestamp, state});
        }
    } else if (static_cast<std::int32_t>(state) < 0 && tag.elementCount > 1) {
        // An error reported for an array tag concerns the whole tag: every
        // element shows it, so none of them keeps showing a stale good value.
        auto const converted = DriverTagValueConverter::convertTagValue(value);
        elements.reserve(tag.elementCount);
        for (std::uint32_t index = 0; index < tag.elementCount; ++index) {
            elements.push_back(TagFieldValue{index, converted, timestamp, state});
        }
    } else {
        elements.push_back(TagFieldValue{static_cast<std::uint32_t>(message.index),
                                         DriverTagValueConverter::convertTagValue(value), timestamp, state});
    }
    if (tag.range) {
        for (auto& element : elements) {
            if (element.value.isNumber()) scaleReadValue(element, *tag.range);
        }
    }
}

// From the device range into the tag's range. Out-of-range values are
// limited and marked (2 below, 3 above) unless they carry an error already.
// NaN passes every test unchanged.
void DriverBase::scaleReadValue(TagFieldValue& element, TagDefinitionNumericValues const& range) {
    auto const raw = element.value.get<double>();
    double scaled = raw;
    if (!sameRanges(range)) {
        if (unusable(range)) return;
        auto const factor = (range.maxInternal - range.minInternal) / (range.maxExternal - range.minExternal);
        scaled = range.minInternal + factor * (raw - range.minExternal);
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
        auto const factor = (range.maxExternal - range.minExternal) / (range.maxInternal - range.minInternal);
        external = range.minExternal + factor * (value - range.minInternal);
    }
    if (external < range.minExternal) external = range.minExternal;
    if (external > range.maxExternal) external = range.maxExternal;
    return external;
}

// The value comparison looks at kind and content only, never at the time
// stamp: a value repeated with a new time is not published again.
bool DriverBase::hasChanged(OwnTag const& tag, TagFieldValue const& element) {
    auto& last = tag.last->at(element.index);
    if (last.seen && last.value == element.value && last.state == element.state) return false;
    last.value = element.value;
    last.state = element.state;
    last.seen = true;
    return true;
}

void DriverBase::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index) {
    std::lock_guard lock(mutex);
    auto const tag = ownTags.find(tagId);
    if (tag == ownTags.end()) return;
    // Cut to the driver's 32 bits, a huge index would land on another element.
    if (index >= tag->second.elementCount) {
        spdlog::warn("{}: Refused write of {} element {}: the tag has {} elements", driverName.value, tagId, index,
                     tag->second.elementCount);
        return;
    }
    auto deviceValue = value;
    if (tag->second.range && value.isNumber()) {
        deviceValue = TagValue(scaleWriteValue(value.get<double>(), *tag->second.range));
    }
    driver->write(tagId, DriverTagValueConverter::toDriverTagValue(deviceValue), static_cast<std::int32_t>(index));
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
        spdlog::error("{}: Refused certificate name \"{}\": not a plain file name", driverName.value,
                      certificate.name);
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
        spdlog::error("{}: Couldn't add certificate {}: {}", driverName.value, certificate.name, e.what());
        return false;
    }
}

bool DriverBase::removePEMCertificate(std::string const& name) {
    auto const fileName = certificateReader->getCertificateFileNameByName(trustedServersDirectory, name);
    if (!fileName) return false;
    try {
        fileHandling->deleteFile(trustedServersDirectory / *fileName);
        restartDriver();
        return true;
    } catch (std::exception const& e) {
        spdlog::error("{}: Couldn't remove certificate {}: {}", driverName.value, name, e.what());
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
    }
    start();
}

}  // namespace OstrelIot
