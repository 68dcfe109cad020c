#include "Cp8050Driver.hpp"

#include "EdgeDataValueConverter.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace OstrelIot::DriverCp8050 {

namespace {

constexpr std::uint32_t VALUE_BITS = 32;
// A server that streams events writes them in many small bursts. Waking the
// driver thread for each costs more than the values do, so bursts that
// follow one another closely travel together: a value waits at most this
// long, and a list at most this many values.
constexpr std::chrono::milliseconds HAND_OVER_PERIOD{5};
constexpr std::size_t HAND_OVER_EVENTS = 4096;

}  // namespace

Cp8050Driver::Cp8050Driver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(logger),
      readHandler(
          logger,
          [this](ReportTarget const& target, TagValue value, std::int64_t timestamp, TagState state) {
              if (target.slot) {
                  notifyTagValue(target.slot, std::move(value), state, timestamp);
              } else {
                  notifyTagUpdatedListeners({target.tagId, std::move(value), 0, state, timestamp, false});
              }
          },
          [this](std::string const& tagId) { return tagSlot(tagId); }) {
    // The process's one link belongs to this driver now, whatever stopped
    // an earlier one.
    edge_data_resume();
}

Cp8050Driver::~Cp8050Driver() {
    // A driver destroyed while linked must not leave callbacks into it.
    if (linked) edge_data_disconnect();
}

void Cp8050Driver::start() {
    edge_data_resume();
    PollDriver::start();
}

bool Cp8050Driver::startAsync() {
    if (linked) return true;
    auto const configured = parameters.find(SOCKET_PATH_PARAMETER);
    edge_data_set_socket_path(configured != parameters.end() && !configured->second.empty()
                                  ? configured->second
                                  : std::string(EDGE_DATA_DEFAULT_SOCKET_PATH));
    linked = edge_data_connect() == 0;
    if (!linked) return false;

    auto const* lists = edge_data_discover();
    if (!lists) {
        stopAsync();
        return false;
    }
    readableHandles = lists->readable;
    readableCount = lists->readable_count;
    readablePoints.clear();
    writeablePoints.clear();
    for (std::uint32_t i = 0; i < readableCount; ++i) {
        auto const handle = readableHandles[i];
        readablePoints.push_back(edge_data_get_data(handle));
        // Runs on the receive thread: it only copies.
        edge_data_subscribe_event(handle, [this, point = i](T_EDGE_DATA* record) {
            receivedEvents.push_back({point, EdgeDataSample::from(*record), sizeof(PointEvent)});
        });
    }
    edge_data_subscribe_burst_end([this] { return handOverEvents(); });
    for (std::uint32_t i = 0; i < lists->writeable_count; ++i) {
        // The writeable record: the one a write sends, also for a point
        // that is readable too.
        writeablePoints.push_back(edge_data_get_writeable_data(lists->writeable[i]));
    }
    bindPoints();
    return true;
}

void Cp8050Driver::bindPoints() {
    pointBindings.assign(readablePoints.size(), {});
    for (std::size_t i = 0; i < readablePoints.size(); ++i) {
        auto const* record = readablePoints[i];
        if (record && record->name) pointBindings[i] = readHandler.bindingsOf(record->name);
    }
}

int Cp8050Driver::handOverEvents() {
    if (receivedEvents.empty()) return -1;
    auto const now = std::chrono::steady_clock::now();
    auto const since = now - lastHandOver;
    if (since < HAND_OVER_PERIOD && receivedEvents.size() < HAND_OVER_EVENTS) {
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(HAND_OVER_PERIOD - since).count());
    }
    lastHandOver = now;
    if (arrivedEvents.add(receivedEvents)) post([this] { handleEvents(); });
    return -1;
}

void Cp8050Driver::handleEvents() {
    arrivedEvents.take(handledEvents);
    for (auto const& event : handledEvents) {
        if (event.key < pointBindings.size()) readHandler.handleNewValue(pointBindings[event.key], event.value);
    }
}

void Cp8050Driver::interruptDriverThread() { edge_data_interrupt(); }

void Cp8050Driver::stopAsync() {
    if (linked) edge_data_disconnect();
    // The link's receive thread has ended: what it collected is shown now,
    // while the positions of its points still mean those points.
    arrivedEvents.add(receivedEvents);
    handleEvents();
    readablePoints.clear();
    pointBindings.clear();
    writeablePoints.clear();
    writeTargets.clear();
    readableHandles = nullptr;
    readableCount = 0;
    linked = false;
}

void Cp8050Driver::readAsync() {
    static std::uint32_t const noHandles[1] = {0};
    if (edge_data_sync_read(readableHandles ? readableHandles : noHandles, readableCount) != 0) {
        onAllConnectionsLost();
        return;
    }
    for (std::size_t i = 0; i < readablePoints.size(); ++i) {
        auto const* record = readablePoints[i];
        if (record) readHandler.handleNewValue(pointBindings[i], EdgeDataSample::from(*record));
    }
}

void Cp8050Driver::onTagDefinitionsRegistered() {
    writeTargets.clear();
    // Bindings in the order of the points: a poll reads them front to back,
    // and so does a burst of events from a server that sends them by point.
    std::vector<std::string_view> order;
    order.reserve(readablePoints.size());
    for (auto const* record : readablePoints) {
        if (record && record->name) order.emplace_back(record->name);
    }
    readHandler.registerTagDefinitions(tagDefinitions, order);
    bindPoints();
    for (auto const& [id, definition] : tagDefinitions) {
        auto const topic = definition.parameters.find("Topic");
        auto const kind = readUnsignedParameter(definition, "Type");
        if (topic == definition.parameters.end() || !kind) {
            logger->error("Error registering tag definition " + id);
            continue;
        }
        if (*kind != static_cast<std::uint32_t>(EdgeTagKind::Value) || definition.ioType != IOType::Output) continue;
        for (auto* record : writeablePoints) {
            if (record && record->name && topic->second == record->name) {
                writeTargets.emplace(id, record);
                break;
            }
        }
    }
}

T_EDGE_DATA_VALUE Cp8050Driver::convertBoolValue(bool value, DriverTagDefinition const& definition,
                                                 std::int32_t index) const {
    auto const address = readUnsignedParameter(definition, "Bit Adresse");
    if (!address) {
        throw std::invalid_argument(
            fmt::format("Driver parameter {} is invalid in tag definition {}", "Bit Adresse", definition.id));
    }
    auto const bit = std::uint64_t{*address} + static_cast<std::uint64_t>(std::max(index, 0));
    if (bit >= VALUE_BITS) {
        throw std::invalid_argument(fmt::format("Bit position {} is invalid. Only 32 bit values are supported", bit));
    }
    T_EDGE_DATA_VALUE converted{};
    converted.uint32 = value ? (1u << bit) : 0u;
    return converted;
}

// false when the value cannot be written to the point.
bool Cp8050Driver::storeWriteValue(T_EDGE_DATA& record, DriverTagDefinition const& definition, TagValue const& value,
                                   std::int32_t index) const {
    if (value.isNumber && definition.type == TagType::Numeric) {
        auto const convert = EdgeDataValueConverter::toEdgeDataValueConverter(record.type);
        auto const converted = convert ? convert(value.getNumber()) : std::nullopt;
        if (!converted) {
            logger->error(fmt::format("Error writing tag: {} cannot take the value {} (data type {})", definition.id,
                                      value.getNumber(), static_cast<std::uint32_t>(record.type)));
            return false;
        }
        record.value = *converted;
        return true;
    }
    if (value.isBool && definition.type == TagType::Boolean) {
        record.value = convertBoolValue(value.getBool(), definition, index);
        return true;
    }
    // Sending the point's old value and reporting success would lie to
    // the operator: a value of another kind is refused.
    logger->error(fmt::format("Error writing tag: the value does not fit tag {}", definition.id));
    return false;
}

bool Cp8050Driver::writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) {
    auto const target = writeTargets.find(tagId);
    auto const definition = tagDefinitions.find(tagId);
    if (target == writeTargets.end() || definition == tagDefinitions.end() ||
        definition->second.ioType != IOType::Output) {
        return false;
    }
    auto& record = *target->second;
    try {
        if (!storeWriteValue(record, definition->second, value, index)) return false;
    } catch (std::exception const& error) {
        logger->error(fmt::format("Error writing tag: {}", error.what()));
        return false;
    }
    logger->verbose(fmt::format("Writing {:#x} to topic {}", record.value.uint64, record.name ? record.name : ""));
    if (edge_data_sync_write(&record.handle, 1) != 0) {
        logger->error("Error writing tag");
        return false;
    }
    TagUpdatedMessage message;
    message.tagId = tagId;
    message.value = value;
    notifyTagUpdatedListeners(message);
    if (value.isBool && value.getBool()) {
        message.value = TagValue(false);
        notifyTagUpdatedListeners(std::move(message));
    }
    return true;
}

}  // namespace OstrelIot::DriverCp8050
