#include "ModbusDriver.hpp"

#include "LibmodbusFunctions.hpp"
#include "ModbusExceptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace OstrelIot::DriverModbus {

namespace {

bool flag(DriverParameters const& parameters, std::string const& key) { return parameters.at(key) == "1"; }

// A number of a connection as its editor writes it: blanks, a sign and
// digits, whatever follows the digits ignored.
long long connectionNumber(DriverParameters const& parameters, std::string const& key, long long minimum,
                           long long maximum) {
    auto const found = parameters.find(key);
    if (found == parameters.end()) throw ConnectionSettingError(fmt::format("\"{}\" is missing", key));
    auto const& text = found->second;
    char const* begin = text.data();
    char const* const end = begin + text.size();
    while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    if (begin != end && *begin == '+' && begin + 1 != end && *(begin + 1) != '-') ++begin;
    long long value = 0;
    auto const [next, error] = std::from_chars(begin, end, value);
    if (error == std::errc::invalid_argument) {
        throw ConnectionSettingError(fmt::format("\"{}\" \"{}\" is not a number", key, text));
    }
    if (error == std::errc::result_out_of_range || value < minimum || value > maximum) {
        throw ConnectionSettingError(fmt::format("\"{}\" {} is outside {} to {}", key, text, minimum, maximum));
    }
    return value;
}

int intValue(DriverParameters const& parameters, std::string const& key) {
    return static_cast<int>(
        connectionNumber(parameters, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// libmodbus takes any number: a port beyond 16 bits is no port, and a rate
// the serial line cannot be set to is no rate (50 and 4,000,000 are the
// slowest and fastest a Linux serial line knows).
constexpr long long MAX_PORT = 65535;
constexpr long long MIN_BAUD_RATE = 50;
constexpr long long MAX_BAUD_RATE = 4'000'000;

// Not a std::exception: no handler of a single request's failure takes it.
struct CycleEnded {};

}  // namespace

ModbusDriver::ModbusDriver(std::shared_ptr<IDriverLogger> logger)
    : ModbusDriver(std::move(logger), [] { return std::make_shared<LibmodbusFunctions>(); }) {}

ModbusDriver::ModbusDriver(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory)
    : PollDriver(std::move(logger)), functionsFactory(std::move(functionsFactory)) {}

// The owner stops the driver first; stopping again here only makes sure no
// driver thread is left using the clients while they are destroyed.
ModbusDriver::~ModbusDriver() { ModbusDriver::stop(); }

void ModbusDriver::addTagDefinitions(DriverTagDefinitionList definitions) {
    post([this, definitions = std::move(definitions)] {
        replaceTagDefinitions(definitions);
        groups.clear();
        planned = false;
        planStale = false;
    });
}

void ModbusDriver::stop() {
    PollDriver::stop();
    // The driver thread has ended: whatever stopAsync did not clear (it runs
    // only when the driver was running) goes now, before the definitions the
    // plan points into are gone.
    groups.clear();
    clients.clear();
    planned = false;
    planStale = false;
}

void ModbusDriver::stopAsync() {
    ++readTargetsChanged;
    clients.clear();
    connections.clear();
    groups.clear();
    planned = false;
    planStale = false;
}

ModbusClient ModbusDriver::buildModbusClient(DriverParameters const& parameters) {
    bool const wago = flag(parameters, "Wago");
    return ModbusClient(functionsFactory(), intValue(parameters, "UnitId"), flag(parameters, "SwapBytes"),
                        flag(parameters, "SwapBytesInt8") || wago, flag(parameters, "SwapWords") || wago, wago);
}

void ModbusDriver::startTCPClient(DriverParameters const& parameters, ModbusClient& client) {
    auto const& host = parameters.at("HostAddress");
    if (host.empty()) {
        throw std::invalid_argument("host address is empty");
    }
    client.connectTCP(host, static_cast<int>(connectionNumber(parameters, "PortNumber", 1, MAX_PORT)));
}

void ModbusDriver::startRTUClient(DriverParameters const& parameters, ModbusClient& client) {
    // "Parity" is the character code libmodbus expects (78 N, 69 E, 79 O).
    auto const parity = static_cast<char>(intValue(parameters, "Parity") & 0xFF);
    auto const baudRate = static_cast<int>(connectionNumber(parameters, "BaudRate", MIN_BAUD_RATE, MAX_BAUD_RATE));
    client.connectRTU(parameters.at("SerialPort"), baudRate, parity, intValue(parameters, "DataBits"),
                      intValue(parameters, "StopBits"));
}

bool ModbusDriver::connectAsync(std::string const& connectionName, DriverParameters parameters, bool) {
    bool const tcp = parameters.contains("HostAddress");
    bool const rtu = parameters.contains("SerialPort");
    if (!tcp && !rtu) {
        return false;
    }
    ++readTargetsChanged;
    clients.erase(connectionName);
    try {
        auto client = buildModbusClient(parameters);
        if (tcp) {
            startTCPClient(parameters, client);
        }
        if (rtu) {
            startRTUClient(parameters, client);
        }
        clients.insert_or_assign(connectionName, std::move(client));
    } catch (ConnectionSettingError const&) {
        // Said with the connection's failure line, so that the user learns
        // what to mend; the other connections are not held up by it.
        throw;
    } catch (std::exception const&) {
        // The polling driver reports the failure once and retries.
        return false;
    }
    planStale = planned;
    return true;
}

void ModbusDriver::onConnectionsAdded() {
    // A connection that is no longer configured is no longer read.
    std::erase_if(clients, [this](auto const& entry) { return !connections.contains(entry.first); });
}

void ModbusDriver::onTagDefinitionsRegistered() { rebuildPlan(); }

std::optional<bool> ModbusDriver::clientWago(std::string const& connectionName) const {
    auto const client = clients.find(connectionName);
    if (client == clients.end()) {
        return std::nullopt;
    }
    return client->second.wago();
}

void ModbusDriver::rebuildPlan() {
    ++readTargetsChanged;
    groups.clear();
    planned = false;
    planStale = false;
    // A plan that failed halfway is not read at all: its groups and limits
    // would be a mix of old and new.
    groups = buildReadPlan(tagDefinitions, [this](std::string const& name) { return clientWago(name); });
    for (auto& [connectionName, kinds] : groups) {
        for (auto& [kind, objects] : kinds) {
            for (auto& [object, objectGroups] : objects) {
                for (auto& group : objectGroups) {
                    for (auto& tag : group.definitions) tag.slot = tagSlot(tag.definition->id);
                }
            }
        }
    }
    planned = true;
}

void ModbusDriver::refreshPlanIfStale() {
    if (!planStale) {
        return;
    }
    try {
        rebuildPlan();
    } catch (std::exception const& error) {
        ++readTargetsChanged;
        groups.clear();
        logger->error(fmt::format("couldn't register tag definitions: {}", error.what()));
    }
}

void ModbusDriver::readAsync() {
    refreshPlanIfStale();
    for (auto& [connectionName, kinds] : groups) {
        auto const found = clients.find(connectionName);
        if (found == clients.end() || !found->second.connected()) {
            continue;
        }
        ModbusClient& client = found->second;
        try {
            for (auto& [kind, objects] : kinds) {
                if (kind == TagType::Numeric) {
                    readNumbersOptimized(client, objects);
                } else {
                    readUnoptimized(client, objects);
                }
            }
        } catch (LostConnectionException const&) {
            // Reconnects at once and replaces the client; `client` is not
            // used after this.
            onConnectionLost(connectionName);
        } catch (CycleEnded const&) {
            // The next poll reads through the new clients and plan.
            return;
        }
    }
}

void ModbusDriver::sendWritesBetweenReads() {
    if (!hasPendingWrites()) {
        return;
    }
    auto const before = readTargetsChanged;
    sendPendingWrites();
    if (readTargetsChanged != before) {
        throw CycleEnded{};
    }
}

void ModbusDriver::reportReadError(PlannedTag const& tag, std::exception const& error) {
    logReadError(tag.definition->id, fmt::format("couldn't read {}: {}", tag.definition->id, error.what()));
    onTagError(*tag.definition, 0);
}

void ModbusDriver::readNumbersOptimized(ModbusClient& client, ObjectPlan& plan) {
    for (auto& [object, objectGroups] : plan) {
        for (auto& group : objectGroups) {
            sendWritesBetweenReads();
            std::vector<std::uint16_t> words;
            try {
                words =
                    client.readBuffer(group.minReadAddress, object, group.maxReadAddress - group.minReadAddress + 1);
            } catch (LostConnectionException const&) {
                throw;
            } catch (std::exception const& error) {
                // The request failed as a whole: every tag of the group shows
                // it, and one line tells why.
                logReadError(group.definitions.front().definition->id,
                             fmt::format("couldn't read registers {} to {}: {}", group.minReadAddress,
                                         group.maxReadAddress, error.what()));
                for (auto& tag : group.definitions) onTagError(*tag.definition, 0);
                continue;
            }
            // The group's values carry the time its answer came: one clock
            // reading per request instead of one per changed value.
            auto const readAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            bool const comparable = group.lastWords.size() == words.size();
            for (auto& tag : group.definitions) {
                auto const offset = static_cast<std::size_t>(tag.readAddress - group.minReadAddress);
                // Most registers of a plant hold still between two polls: an
                // unchanged tag costs a comparison, not a decode and a trip
                // through the change filter. Only while the filter still holds
                // the good value of these registers, though: an error reported
                // since (a failed write, a lost connection, a failed decode)
                // is followed by the value again.
                if (comparable && offset + static_cast<std::size_t>(tag.size) <= words.size() &&
                    std::equal(words.begin() + static_cast<std::ptrdiff_t>(offset),
                               words.begin() + static_cast<std::ptrdiff_t>(offset) + tag.size,
                               group.lastWords.begin() + static_cast<std::ptrdiff_t>(offset)) &&
                    lastReportedOk(tag.slot)) {
                    continue;
                }
                try {
                    TagValue value;
                    if (tag.elements == 1) {
                        // One element is reported as a scalar.
                        double number = 0;
                        client.layout().decodeInto(words, offset, tag.dataType, 1, &number);
                        value = TagValue(number);
                    } else {
                        value = TagValue(client.readFromBuffer(words, offset, tag.dataType, tag.elements));
                    }
                    notifyTagValue(tag.slot, std::move(value), TagState::OK, readAt);
                } catch (std::exception const& error) {
                    reportReadError(tag, error);
                }
            }
            group.lastWords = std::move(words);
        }
    }
}

void ModbusDriver::readUnoptimized(ModbusClient& client, ObjectPlan const& plan) {
    for (auto const& [object, objectGroups] : plan) {
        for (auto const& group : objectGroups) {
            for (auto const& tag : group.definitions) {
                auto const& definition = *tag.definition;
                if (!registeredTagDefinitions.contains(definition.id)) {
                    continue;
                }
                sendWritesBetweenReads();
                try {
                    TagValue value;
                    if (definition.type == TagType::Boolean) {
                        value = client.readBoolean(tag.readAddress, object, definition.arraySize,
                                                   intParameter(definition, "Bit Adresse"));
                    } else if (definition.type == TagType::String) {
                        value = client.readString(tag.readAddress, object,
                                                  static_cast<Encoding>(intParameter(definition, "Encoding")),
                                                  definition.arraySize);
                    }
                    notifyTagUpdatedListeners(
                        TagUpdatedMessage{definition.id, std::move(value), 0, TagState::OK, std::nullopt, false});
                } catch (LostConnectionException const&) {
                    throw;
                } catch (std::exception const& error) {
                    reportReadError(tag, error);
                }
            }
        }
    }
}

bool ModbusDriver::writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) {
    auto const definition = tagDefinitions.find(tagId);
    if (definition == tagDefinitions.end()) {
        return false;
    }
    auto const connection = definition->second.parameters.find(connectionParameterName());
    if (connection == definition->second.parameters.end()) {
        return false;
    }
    std::string const connectionName = connection->second;
    auto client = clients.find(connectionName);
    if (client == clients.end() || !client->second.connected()) {
        return false;
    }
    refreshPlanIfStale();
    // A tag without a usable address has nothing to write to.
    std::int32_t address = 0;
    try {
        address =
            plannedAddresses(definition->second, [this](std::string const& name) { return clientWago(name); }).write;
    } catch (std::logic_error const&) {
        return false;
    }
    try {
        writeElement(client->second, definition->second, address, value, index);
    } catch (LostConnectionException const&) {
        onConnectionLost(connectionName);
        return false;
    } catch (ReadWriteException const&) {
        // The device refused: the tag shows the error until the next poll
        // reports its value again.
        onTagError(definition->second, 0);
        return false;
    }
    return true;
}

void ModbusDriver::writeElement(ModbusClient& client, DriverTagDefinition const& definition, std::int32_t address,
                                TagValue const& value, std::int32_t index) {
    // An element outside the tag would land in the registers of whatever
    // lies behind it.
    std::int32_t const elements = definition.type == TagType::String ? 1 : definition.arraySize;
    if (index < 0 || index >= elements) {
        throw std::out_of_range(fmt::format("element index {} is outside the tag's {} elements", index, elements));
    }
    auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
    switch (definition.type) {
        case TagType::Boolean:
            client.writeBoolean(address, object, index, value.getBool(), intParameter(definition, "Bit Adresse"));
            break;
        case TagType::Numeric:
            client.writeNumber(address, static_cast<DataType>(intParameter(definition, "Datentype")), index,
                               value.getNumber());
            break;
        case TagType::String:
            client.writeString(address, static_cast<Encoding>(intParameter(definition, "Encoding")),
                               definition.arraySize, value.getString());
            break;
        default:
            throw std::invalid_argument(
                fmt::format("tag type {} cannot be written", static_cast<std::int32_t>(definition.type)));
    }
}

void ModbusDriver::onTagError(DriverTagDefinition const& definition, std::int32_t index) {
    TagValue value;
    switch (definition.type) {
        case TagType::Boolean: value = TagValue(false); break;
        case TagType::Numeric: value = TagValue(0.0); break;
        case TagType::String: value = TagValue(std::string()); break;
        default: break;
    }
    notifyTagUpdatedListeners(
        TagUpdatedMessage{definition.id, std::move(value), index, TagState::COMMUNICATION_ERROR, std::nullopt, false});
}

}  // namespace OstrelIot::DriverModbus
