#include "Cp8050Driver.hpp"

#include "EdgeDataValueConverter.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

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
    if (linkThread) linkThread->stop([] { edge_data_disconnect(); });
}

void Cp8050Driver::start() {
    edge_data_resume();
    PollDriver::start();
}

void Cp8050Driver::stop() {
    PollDriver::stop();
    if (!linkThread) return;
    // No link was the driver's when the stop came (a start waited for its
    // discover, or a lost link was being closed): what its receive thread
    // collected last came after its loss was shown, and the stop's own
    // report is the last word.
    linkThread->stop([] { edge_data_disconnect(); });
    linkThread.reset();
    receivedEvents.clear();
    arrivedEvents.take(handledEvents);
    handledEvents.clear();
}

ConnectionThread& Cp8050Driver::link() {
    if (!linkThread) linkThread = std::make_unique<ConnectionThread>("cp8050-link", logger);
    return *linkThread;
}

bool Cp8050Driver::startAsync() {
    if (linked) return true;
    auto const configured = parameters.find(SOCKET_PATH_PARAMETER);
    auto path = configured != parameters.end() && !configured->second.empty()
                    ? configured->second
                    : std::string(EDGE_DATA_DEFAULT_SOCKET_PATH);
    auto const number = ++connectNumber;
    link().post([this, path = std::move(path), number, done = deferStartOutcome()] {
        edge_data_set_socket_path(path);
        std::optional<LinkPoints> points;
        if (edge_data_connect() == 0) {
            if (auto const* lists = edge_data_discover()) {
                points.emplace();
                points->readable.assign(lists->readable, lists->readable + lists->readable_count);
                points->writeable.assign(lists->writeable, lists->writeable + lists->writeable_count);
            } else {
                edge_data_disconnect();
            }
        }
        post([this, number, points = std::move(points), done] {
            // A connect asked for before a stop: that stop closed its link.
            if (number != connectNumber) return;
            if (points) linkEstablished(*points);
            done(points.has_value());
        });
    });
    return false;
}

void Cp8050Driver::linkEstablished(LinkPoints const& points) {
    linked = true;
    readableHandles = points.readable;
    readablePoints.clear();
    pointNames.clear();
    writeablePoints.clear();
    for (std::uint32_t i = 0; i < readableHandles.size(); ++i) {
        auto const handle = readableHandles[i];
        auto* record = edge_data_get_data(handle);
        readablePoints.push_back(record);
        pointNames.emplace_back(record && record->name ? record->name : "");
        // Runs on the receive thread: it only copies.
        edge_data_subscribe_event(handle, [this, point = i](T_EDGE_DATA* received) {
            receivedEvents.push_back({point, EdgeDataSample::from(*received), sizeof(PointEvent)});
        });
    }
    edge_data_subscribe_burst_end([this] { return handOverEvents(); });
    for (auto const handle : points.writeable) {
        // The writeable record: the one a write sends, also for a point
        // that is readable too.
        writeablePoints.push_back(edge_data_get_writeable_data(handle));
    }
    bindPoints();
}

void Cp8050Driver::bindPoints() {
    pointBindings.assign(pointNames.size(), {});
    for (std::size_t i = 0; i < pointNames.size(); ++i) {
        if (!pointNames[i].empty()) pointBindings[i] = readHandler.bindingsOf(pointNames[i]);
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
    bool const wasLinked = std::exchange(linked, false);
    // The records go with the link: nothing here reads them past this point.
    readablePoints.clear();
    readableHandles.clear();
    writeablePoints.clear();
    writeTargets.clear();
    if (!onDriverThread()) {
        endLink();
        return;
    }
    if (!wasLinked) return;
    // A restart after the link was lost: the disconnect (and its pause)
    // runs on the link's thread, before the connect that follows it there.
    link().post([this] {
        edge_data_disconnect();
        // The receive thread has ended. Its last events still mean the
        // points of pointNames: the next link replaces them only once its
        // connect, queued behind this step, comes back.
        arrivedEvents.add(receivedEvents);
        post([this] {
            handleEvents();
            // Those values came before the loss that was shown meanwhile.
            if (!handledEvents.empty() && !linked) Driver::onAllConnectionsLost();
        });
    });
}

void Cp8050Driver::endLink() {
    if (linkThread) {
        linkThread->stop([] { edge_data_disconnect(); });
        linkThread.reset();
    }
    // The link's receive thread has ended: what it collected is shown now,
    // while the positions of its points still mean those points.
    arrivedEvents.add(receivedEvents);
    handleEvents();
    pointNames.clear();
    pointBindings.clear();
}

void Cp8050Driver::readAsync() {
    static std::uint32_t const noHandles[1] = {0};
    auto const count = static_cast<std::uint32_t>(readableHandles.size());
    if (edge_data_sync_read(count > 0 ? readableHandles.data() : noHandles, count) != 0) {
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
    order.reserve(pointNames.size());
    for (auto const& name : pointNames) {
        if (!name.empty()) order.emplace_back(name);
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

std::optional<std::string> Cp8050Driver::refusedWrite(DriverTagDefinition const& definition, TagValue const& value,
                                                     std::int32_t index) const {
    if (auto const kind = readUnsignedParameter(definition, "Type");
        kind && *kind != static_cast<std::uint32_t>(EdgeTagKind::Value)) {
        return fmt::format("is read-only (\"Type\" {}: only a value tag writes its data point)", *kind);
    }
    if (definition.ioType != IOType::Output) return "is read-only (only an Output tag writes its data point)";
    if (value.isBool && definition.type == TagType::Boolean) {
        try {
            convertBoolValue(definition, index);
        } catch (std::invalid_argument const& error) {
            return error.what();
        }
    }
    return std::nullopt;
}

std::uint32_t Cp8050Driver::convertBoolValue(DriverTagDefinition const& definition, std::int32_t index) const {
    auto const address = readUnsignedParameter(definition, "Bit Adresse");
    if (!address) {
        throw std::invalid_argument(
            fmt::format("Driver parameter {} is invalid in tag definition {}", "Bit Adresse", definition.id));
    }
    auto const bit = std::uint64_t{*address} + static_cast<std::uint64_t>(std::max(index, 0));
    if (bit >= VALUE_BITS) {
        throw std::invalid_argument(fmt::format("Bit position {} is invalid. Only 32 bit values are supported", bit));
    }
    return static_cast<std::uint32_t>(bit);
}

std::optional<Cp8050Driver::PointWrite> Cp8050Driver::writeValue(T_EDGE_DATA const& record,
                                                                 DriverTagDefinition const& definition,
                                                                 TagValue const& value, std::int32_t index) const {
    if (value.isNumber && definition.type == TagType::Numeric) {
        auto const convert = EdgeDataValueConverter::toEdgeDataValueConverter(record.type);
        auto const converted = convert ? convert(value.getNumber()) : std::nullopt;
        if (!converted) {
            logger->error(fmt::format("Error writing tag: {} cannot take the value {} (data type {})", definition.id,
                                      value.getNumber(), static_cast<std::uint32_t>(record.type)));
            return std::nullopt;
        }
        return PointWrite{*converted, std::nullopt, false};
    }
    if (value.isBool && definition.type == TagType::Boolean) {
        auto const bit = convertBoolValue(definition, index);
        // The bits of a FLOAT or DOUBLE are no bit set of the point's value:
        // one set there would change the number into another.
        if (record.type < E_EDGE_DATA_TYPE_INT32 || record.type > E_EDGE_DATA_TYPE_UINT64) {
            logger->error(fmt::format("Error writing tag: {} cannot take a bit (data type {})", definition.id,
                                      static_cast<std::uint32_t>(record.type)));
            return std::nullopt;
        }
        return PointWrite{{}, bit, value.getBool()};
    }
    // Sending the point's old value and reporting success would lie to
    // the operator: a value of another kind is refused.
    logger->error(fmt::format("Error writing tag: the value does not fit tag {}", definition.id));
    return std::nullopt;
}

bool Cp8050Driver::writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) {
    auto const target = writeTargets.find(tagId);
    auto const definition = tagDefinitions.find(tagId);
    if (target == writeTargets.end() || definition == tagDefinitions.end() ||
        definition->second.ioType != IOType::Output) {
        return false;
    }
    auto const& record = *target->second;
    std::optional<PointWrite> sent;
    try {
        sent = writeValue(record, definition->second, value, index);
    } catch (std::exception const& error) {
        logger->error(fmt::format("Error writing tag: {}", error.what()));
        return false;
    }
    if (!sent) return false;
    // A number past the point's range is held to it: the tag shows what the
    // point holds then, not what was asked for (3e9 in an INT32 is
    // 2147483647).
    if (!sent->bit) {
        if (auto const shown = EdgeDataValueConverter::fromEdgeDataValueConverter<double>(record.type)) {
            writeStoresInstead(TagValue(shown(sent->value)));
        }
    }
    // The record is changed on the link's thread only: the write before this
    // one may still be sending it. The link's records outlive every write
    // queued there, since its disconnect is queued behind them.
    link().post([this, handle = record.handle, name = std::string(record.name ? record.name : ""), sent = *sent, tagId,
                 value, done = deferWriteOutcome()] {
        bool written = false;
        if (auto* writeable = edge_data_get_writeable_data(handle)) {
            auto word = sent.value;
            bool known = true;
            if (sent.bit) {
                // One bit of the point changes; the others stay as the point
                // holds them now (a 0xF0 point written true at bit 2 is 0xF4).
                known = edge_data_latest_value(handle, &word) == 0;
                auto const mask = std::uint32_t{1} << *sent.bit;
                word.uint32 = sent.flag ? (word.uint32 | mask) : (word.uint32 & ~mask);
            }
            if (known) {
                logger->verbose(fmt::format("Writing {:#x} to topic {}", word.uint64, name));
                writeable->value = word;
                written = edge_data_sync_write(&handle, 1) == 0;
            }
        }
        post([this, tagId, value, written, done] {
            if (!written) {
                logger->error("Error writing tag");
            } else if (value.isBool) {
                TagUpdatedMessage message;
                message.tagId = tagId;
                message.value = value;
                notifyTagUpdatedListeners(message);
                if (value.getBool()) {
                    message.value = TagValue(false);
                    notifyTagUpdatedListeners(std::move(message));
                }
            }
            done(written);
        });
    });
    return false;
}

}  // namespace OstrelIot::DriverCp8050
