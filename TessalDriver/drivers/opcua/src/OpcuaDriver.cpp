#include "OpcuaDriver.hpp"

#include <fmt/format.h>

namespace OstrelIot::DriverOpcua {
namespace {

char const* const SERVER = "Server";
char const* const IDENTIFIER = "Identifier";

}  // namespace

OpcuaDriver::OpcuaDriver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(logger), clientFactory(std::make_unique<OPCUAClientFactory>(std::move(logger))) {}

OpcuaDriver::~OpcuaDriver() {
    // The clients hold timers of the driver loop; they go before the loop.
    clients.clear();
}

bool OpcuaDriver::tagDefHasValidParameters(DriverTagDefinition const& definition) {
    return definition.parameters.count(SERVER) != 0 && definition.parameters.count(IDENTIFIER) != 0;
}

void OpcuaDriver::onTagDefinitionsRegistered() {
    identifiersToTagDefIds.clear();
    clientIdsToReadWriteIdentifiers.clear();
    clientIdsToReadIdentifiers.clear();
    for (auto const& tagId : registeredTagDefinitions) {
        auto const found = tagDefinitions.find(tagId);
        if (found == tagDefinitions.end()) continue;
        auto const& definition = found->second;
        if (!tagDefHasValidParameters(definition)) {
            logger->error(fmt::format("Driver parameters are invalid for tag {}", tagId));
            continue;
        }
        auto const& server = definition.parameters.at(SERVER);
        auto const& identifier = definition.parameters.at(IDENTIFIER);
        clientIdsToReadWriteIdentifiers[server].insert(identifier);
        auto& readers = identifiersToTagDefIds[server].byIdentifier[identifier];
        if (definition.ioType != ::IOType::Output) {
            readers.push_back(TagReader{tagId, tagSlot(tagId)});
            clientIdsToReadIdentifiers[server].insert(identifier);
        }
    }
    static std::set<std::string> const none;
    for (auto const& [name, client] : clients) {
        auto const all = clientIdsToReadWriteIdentifiers.find(name);
        auto const toRead = clientIdsToReadIdentifiers.find(name);
        client->setVariableIdentifiers(all == clientIdsToReadWriteIdentifiers.end() ? none : all->second,
                                       toRead == clientIdsToReadIdentifiers.end() ? none : toRead->second);
    }
}

bool OpcuaDriver::connectAsync(std::string const& connectionName, DriverParameters connectionParameters,
                               bool logErrors) {
    std::unique_ptr<IOPCUAClient> client;
    try {
        client = clientFactory->build(ioContext, parameters, connectionParameters, dataDirectory, connectionName,
                                      logErrors);
    } catch (std::exception const&) {
        return false;
    }
    auto const number = ++clientsBuilt;
    client->setValueCallback([this, connectionName](ReadResult const& result) { handleNewValue(result, connectionName); });
    // Reported from inside a call into the client: the client goes in a
    // step of its own, after that call has returned.
    client->setConnectionClosedCallback([this, connectionName, number] {
        post([this, connectionName, number] {
            auto const current = clientNumbers.find(connectionName);
            if (current != clientNumbers.end() && current->second == number && clients.count(connectionName) != 0) {
                handleConnectionClosed(connectionName);
            }
        });
    });
    // The new client numbers its monitored items afresh.
    if (auto const readers = identifiersToTagDefIds.find(connectionName); readers != identifiersToTagDefIds.end()) {
        readers->second.byHandle.clear();
    }
    static std::set<std::string> const none;
    auto const all = clientIdsToReadWriteIdentifiers.find(connectionName);
    auto const toRead = clientIdsToReadIdentifiers.find(connectionName);
    client->setVariableIdentifiers(all == clientIdsToReadWriteIdentifiers.end() ? none : all->second,
                                   toRead == clientIdsToReadIdentifiers.end() ? none : toRead->second);
    clients[connectionName] = std::move(client);
    clientNumbers[connectionName] = number;
    return true;
}

void OpcuaDriver::readAsync() {
    for (auto const& [name, identifiers] : clientIdsToReadIdentifiers) {
        // A Read without nodes is refused by servers: it would end the connection.
        if (identifiers.empty()) continue;
        auto const client = clients.find(name);
        if (client == clients.end()) continue;
        std::vector<ReadResult> results;
        try {
            results = client->second->readValues(identifiers);
        } catch (std::runtime_error const&) {
            handleConnectionClosed(name);
            continue;
        }
        for (auto const& result : results) handleNewValue(result, name);
    }
}

void OpcuaDriver::handleNewValue(ReadResult const& result, std::string const& connectionName) {
    auto const connection = identifiersToTagDefIds.find(connectionName);
    if (connection == identifiersToTagDefIds.end()) return;
    auto const* readers = readersOf(connection->second, result);
    if (readers == nullptr) return;
    for (auto const& reader : *readers) notifyTagValue(reader.slot, result.value, result.state);
}

std::vector<OpcuaDriver::TagReader> const* OpcuaDriver::readersOf(ConnectionReaders& readers,
                                                                 ReadResult const& result) {
    Readers::value_type const** cached = nullptr;
    if (result.handle != 0) {
        // Handles count the items of the connection's client from 1, so
        // the table is as long as the client's list of items at most.
        if (readers.byHandle.size() < result.handle) readers.byHandle.resize(result.handle, nullptr);
        cached = &readers.byHandle[result.handle - 1];
        if (*cached != nullptr && (*cached)->first == result.identifier) return &(*cached)->second;
    }
    auto const found = readers.byIdentifier.find(result.identifier);
    if (found == readers.byIdentifier.end()) return nullptr;
    if (cached != nullptr) *cached = &*found;
    return &found->second;
}

bool OpcuaDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) {
    auto const found = tagDefinitions.find(tagId);
    if (found == tagDefinitions.end()) {
        logger->error(fmt::format("Couldn't write tag {}. Tag is unknown", tagId));
        return false;
    }
    auto const& definition = found->second;
    if (!tagDefHasValidParameters(definition)) {
        logger->error(fmt::format("Couldn't write tag {}. Driver parameters are invalid", tagId));
        return false;
    }
    auto const& server = definition.parameters.at(SERVER);
    auto const client = clients.find(server);
    if (client == clients.end()) {
        logger->error(fmt::format("Couldn't write tag {}. Not connected with client {} ", tagId, server));
        return false;
    }
    if (definition.type != ::TagType::Boolean && definition.type != ::TagType::Numeric &&
        definition.type != ::TagType::String) {
        return false;
    }
    try {
        writeByType(*client->second, definition, value, definition.arraySize < 2 ? -1 : index);
    } catch (std::exception const& error) {
        logger->error(fmt::format("Couldn't write tag {}. {}", tagId, error.what()));
        return false;
    }
    return true;
}

void OpcuaDriver::writeByType(IOPCUAClient& client, DriverTagDefinition const& definition, ::TagValue const& value,
                              std::int32_t index) {
    auto const& identifier = definition.parameters.at(IDENTIFIER);
    switch (definition.type) {
    case ::TagType::Boolean: client.writeBoolean(identifier, value.getBool(), index); break;
    case ::TagType::Numeric: client.writeNumber(identifier, value.getNumber(), index); break;
    case ::TagType::String: client.writeString(identifier, value.getString()); break;
    }
}

void OpcuaDriver::handleConnectionClosed(std::string const& connectionName) {
    clients.erase(connectionName);
    clientNumbers.erase(connectionName);
    onConnectionLost(connectionName);
}

void OpcuaDriver::stopAsync() {
    clients.clear();
    clientNumbers.clear();
    clientIdsToReadWriteIdentifiers.clear();
    clientIdsToReadIdentifiers.clear();
    identifiersToTagDefIds.clear();
}

}  // namespace OstrelIot::DriverOpcua
