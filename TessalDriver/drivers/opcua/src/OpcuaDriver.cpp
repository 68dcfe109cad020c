#include "OpcuaDriver.hpp"

#include "OPCUAValueConverter.hpp"

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace OstrelIot::DriverOpcua {
namespace {

char const* const SERVER = "Server";
char const* const IDENTIFIER = "Identifier";

void writeByType(IOPCUAConnection& client, std::string const& identifier, ::TagType type, ::TagValue const& value,
                 std::int32_t index) {
    switch (type) {
        case ::TagType::Boolean: client.writeBoolean(identifier, value.getBool(), index); break;
        case ::TagType::Numeric: client.writeNumber(identifier, value.getNumber(), index); break;
        case ::TagType::String: client.writeString(identifier, value.getString()); break;
    }
}

// A value of a kind the tag cannot hold is not passed on, nor is a value
// without kind (an empty one, a type the driver cannot show: ByteString,
// DateTime) that the server answered as good: it would show as OK without
// a value. With a bad status the tag shows that state, with no value.
bool fitsTag(::TagType type, ::TagValue const& value, ::TagState state) {
    if (!value.hasKind()) return state != ::TagState::OK;
    switch (type) {
        case ::TagType::Boolean: return value.isBool || value.isBoolArray;
        case ::TagType::Numeric: return value.isNumber || value.isNumberArray;
        case ::TagType::String: return value.isString;
    }
    return true;
}

// How many elements the value gives a tag: a scalar one.
std::size_t elementsOf(::TagValue const& value) {
    if (value.isBoolArray) return value.getBoolArray().size();
    if (value.isNumberArray) return value.getNumberArray().size();
    return value.hasKind() ? 1 : 0;
}

}  // namespace

OpcuaDriver::OpcuaDriver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(logger), clientFactory(std::make_shared<OPCUAConnectionFactory>(std::move(logger))) {}

OpcuaDriver::~OpcuaDriver() {
    // The clients hold timers of their threads' loops; they go with them.
    closeLinks();
}

bool OpcuaDriver::tagDefHasValidParameters(DriverTagDefinition const& definition) {
    return definition.parameters.count(SERVER) != 0 && definition.parameters.count(IDENTIFIER) != 0;
}

std::shared_ptr<OpcuaDriver::Link> const& OpcuaDriver::linkOf(std::string const& connectionName) {
    auto& link = links[connectionName];
    if (!link) {
        link = std::make_shared<Link>();
        // Thread names hold 15 characters: "ua-" and the connection's start.
        link->thread = std::make_unique<ConnectionThread>("ua-" + connectionName, logger);
    }
    return link;
}

std::pair<OpcuaDriver::Identifiers, OpcuaDriver::Identifiers> OpcuaDriver::identifiersOf(
    std::string const& connectionName) const {
    static Identifiers const none = std::make_shared<std::set<std::string> const>();
    auto const all = readWriteSnapshots.find(connectionName);
    auto const toRead = readSnapshots.find(connectionName);
    return {all == readWriteSnapshots.end() ? none : all->second,
            toRead == readSnapshots.end() ? none : toRead->second};
}

void OpcuaDriver::onTagDefinitionsRegistered() {
    identifiersToTagDefIds.clear();
    forgetNodeTypes();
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
            // A text tag is one text, whatever its array size says.
            std::size_t const elements =
                definition.type == ::TagType::String ? 1 : static_cast<std::size_t>(std::max(definition.arraySize, 1));
            readers.push_back(TagReader{tagId, tagSlot(tagId), definition.type, OpcUa::BuiltinType::Null, elements});
            clientIdsToReadIdentifiers[server].insert(identifier);
        }
    }
    readWriteSnapshots.clear();
    readSnapshots.clear();
    for (auto const& [name, identifiers] : clientIdsToReadWriteIdentifiers) {
        readWriteSnapshots[name] = std::make_shared<std::set<std::string> const>(identifiers);
    }
    for (auto const& [name, identifiers] : clientIdsToReadIdentifiers) {
        readSnapshots[name] = std::make_shared<std::set<std::string> const>(identifiers);
    }
    for (auto const& [name, link] : links) {
        // The client numbers its monitored items afresh.
        if (auto const readers = identifiersToTagDefIds.find(name); readers != identifiersToTagDefIds.end()) {
            readers->second.byHandle.clear();
        }
        auto [all, toRead] = identifiersOf(name);
        std::weak_ptr<Link> const weakLink = link;
        link->thread->post([this, weakLink, name = name, all = std::move(all), toRead = std::move(toRead)] {
            auto const link = weakLink.lock();
            if (!link || !link->client) return;
            link->client->setVariableIdentifiers(*all, *toRead);
            post([this, weakLink, name, number = link->clientNumber, types = link->client->writtenNodeTypes()] {
                rememberNodeTypes(weakLink, name, number, types);
            });
        });
    }
}

// The client is built and connected on the connection's thread; the outcome
// comes back to the driver thread, where PollDriver takes it as the answer
// of this attempt.
bool OpcuaDriver::connectAsync(std::string const& connectionName, DriverParameters connectionParameters,
                               bool logErrors) {
    auto const& link = linkOf(connectionName);
    auto const number = ++clientsBuilt;
    // A new attempt supersedes the client of the last one.
    link->number = number;
    link->connected = false;
    if (auto const readers = identifiersToTagDefIds.find(connectionName); readers != identifiersToTagDefIds.end()) {
        readers->second.byHandle.clear();
    }
    auto [all, toRead] = identifiersOf(connectionName);
    std::weak_ptr<Link> const weakLink = link;
    link->thread->post([this, weakLink, connectionName, number, logErrors, all = std::move(all),
                        toRead = std::move(toRead), serviceParameters = parameters,
                        connectionParameters = std::move(connectionParameters), folder = dataDirectory,
                        factory = clientFactory, done = deferConnectOutcome()] {
        auto const link = weakLink.lock();
        if (!link) return;
        // The old client goes first: it disconnects before the new one connects.
        link->client.reset();
        std::unique_ptr<IOPCUAConnection> client;
        try {
            client = factory->build(link->thread->context(), serviceParameters, connectionParameters, folder,
                                    connectionName, logErrors, link->interrupt);
        } catch (std::exception const&) {
            post([weakLink, done] {
                if (!weakLink.expired()) done(false);
            });
            return;
        }
        client->setValueCallback([this, weakLink, connectionName, number](ReadResult const& result) {
            if (auto const link = weakLink.lock()) reportValue(link, connectionName, number, result);
        });
        client->setConnectionClosedCallback([this, weakLink, connectionName, number] {
            // Reported from inside a call into the client: the driver thread
            // decides, and the client goes in a step of its own.
            post([this, weakLink, connectionName, number] {
                auto const link = weakLink.lock();
                if (link && link->number == number && link->connected) handleConnectionClosed(connectionName);
            });
        });
        client->setVariableIdentifiers(*all, *toRead);
        auto types = client->writtenNodeTypes();
        link->client = std::move(client);
        link->clientNumber = number;
        post([this, weakLink, connectionName, number, done, types = std::move(types)] {
            auto const link = weakLink.lock();
            if (!link) return;
            if (link->number == number) link->connected = true;
            rememberNodeTypes(weakLink, connectionName, number, types);
            done(true);
        });
    });
    return false;
}

void OpcuaDriver::reportValue(std::shared_ptr<Link> const& link, std::string const& connectionName,
                              std::uint64_t number, ReadResult const& result) {
    auto const bytes = sizeof(ValueHandOver<std::uint32_t, ReadResult>::Entry) + result.identifier.capacity() +
                       result.value.heldBytes();
    if (!link->values.add(result.handle, result, bytes)) return;
    // The first value of a batch: the driver thread takes it and all that
    // arrive until that step runs, in one step.
    post([this, weakLink = std::weak_ptr<Link>(link), connectionName, number] {
        takeValues(weakLink, connectionName, number);
    });
}

void OpcuaDriver::takeValues(std::weak_ptr<Link> const& weakLink, std::string const& connectionName,
                             std::uint64_t number) {
    auto const link = weakLink.lock();
    if (!link) return;
    link->values.take(takenValues);
    // Values of a client replaced since are not the connection's any more.
    if (link->number != number) return;
    for (auto const& entry : takenValues) handleNewValue(entry.value, connectionName);
}

// Every connection with tags takes part, also one whose tags are all
// written only: the client asks the server whether it is still there (see
// readValues), so that a server gone is noticed without a write, which
// would be lost.
void OpcuaDriver::readAsync() {
    for (auto const& written : readWriteSnapshots) {
        auto const& name = written.first;
        auto const identifiers = identifiersOf(name).second;
        auto const found = links.find(name);
        if (found == links.end()) continue;
        auto const& link = found->second;
        // A connection whose last Read is still out is left out of this
        // cycle; the others are read on time.
        if (!link->connected || link->reading) continue;
        link->reading = true;
        std::weak_ptr<Link> const weakLink = link;
        link->thread->post([this, weakLink, name = name, identifiers = identifiers, number = link->number] {
            auto const link = weakLink.lock();
            if (!link) return;
            std::vector<ReadResult> results;
            bool failed = false;
            // A client replaced or gone meanwhile reads nothing; the answer
            // still comes back, so that the next poll reads again.
            if (link->client && link->clientNumber == number) {
                try {
                    results = link->client->readValues(*identifiers);
                } catch (std::runtime_error const&) {
                    failed = true;
                }
            }
            post([this, weakLink, name, number, failed, results = std::move(results)] {
                auto const link = weakLink.lock();
                if (!link) return;
                link->reading = false;
                if (link->number != number || !link->connected) return;
                if (failed) {
                    handleConnectionClosed(name);
                    return;
                }
                for (auto const& result : results) handleNewValue(result, name);
            });
        });
    }
}

void OpcuaDriver::handleNewValue(ReadResult const& result, std::string const& connectionName) {
    auto const connection = identifiersToTagDefIds.find(connectionName);
    if (connection == identifiersToTagDefIds.end()) return;
    auto const* readers = readersOf(connection->second, result);
    if (readers == nullptr) return;
    auto const& value = result.value;
    if (!readers->empty() && result.type != OpcUa::BuiltinType::Null && readers->front().nodeType != result.type) {
        readers->front().nodeType = result.type;
        std::lock_guard lock(nodeTypesMutex);
        nodeTypes.insert_or_assign(std::pair(connectionName, result.identifier), result.type);
    }
    for (auto const& reader : *readers) {
        if (!fitsTag(reader.type, value, result.state)) {
            reportValueOfAnotherKind(reader, result, connectionName);
            continue;
        }
        // An array answered shorter than the tag (or a scalar for it) would
        // leave the elements it lacks showing an earlier read's values as
        // OK: the answer is refused for the tag.
        if (result.state == ::TagState::OK && elementsOf(value) < reader.elements) {
            reportValueOfAnotherKind(reader, result, connectionName);
            continue;
        }
        notifyTagValue(reader.slot, value, result.state);
    }
}

void OpcuaDriver::reportValueOfAnotherKind(TagReader const& reader, ReadResult const& result,
                                           std::string const& connectionName) {
    auto const& value = result.value;
    std::string const kind =
        !value.hasKind() ? fmt::format("value of OPC UA type {} the driver cannot show", static_cast<int>(result.type))
        : value.isString ? "text"
        : value.isBool   ? "bool"
        : value.isArray
            ? fmt::format("{} of {} element(s)", value.isBoolArray ? "bool array" : "number array", elementsOf(value))
            : "number";
    ::TagValue zero;
    switch (reader.type) {
        case ::TagType::Boolean: zero = ::TagValue(false); break;
        case ::TagType::Numeric: zero = ::TagValue(0.0); break;
        case ::TagType::String: zero = ::TagValue(std::string()); break;
    }
    // Shown as a refused status would be: the server answered, with
    // nothing this tag can hold.
    notifyTagValue(reader.slot, std::move(zero), ::TagState::INTERNAL_ERROR);
    if (auto const note = admitConnectionLine(connectionName, "value of another kind")) {
        logger->error(fmt::format("value of {} is a {}, which tag {} ({} element(s)) cannot hold{}",
                                  OstrelIot::quotedForLog(result.identifier), kind, reader.tagId, reader.elements,
                                  *note));
    }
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

// The write goes out on the connection's thread; PollDriver takes its
// outcome when it comes back.
bool OpcuaDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) {
    auto const found = tagDefinitions.find(tagId);
    if (found == tagDefinitions.end()) {
        logFailedWrite(tagId, "Tag is unknown");
        return false;
    }
    auto const& definition = found->second;
    if (!tagDefHasValidParameters(definition)) {
        logFailedWrite(tagId, "Driver parameters are invalid");
        return false;
    }
    auto const& server = definition.parameters.at(SERVER);
    auto const link = links.find(server);
    if (link == links.end() || !link->second->connected) {
        logFailedWrite(tagId, fmt::format("Not connected with client {} ", server));
        return false;
    }
    if (definition.type != ::TagType::Boolean && definition.type != ::TagType::Numeric &&
        definition.type != ::TagType::String) {
        return false;
    }
    std::weak_ptr<Link> const weakLink = link->second;
    link->second->thread->post([this, weakLink, tagId, server, identifier = definition.parameters.at(IDENTIFIER),
                                type = definition.type, value, index = definition.arraySize < 2 ? -1 : index,
                                number = link->second->number, done = deferWriteOutcome()] {
        auto const link = weakLink.lock();
        if (!link) return;
        std::string error;
        if (!link->client || link->clientNumber != number) {
            error = fmt::format("Not connected with client {} ", server);
        } else {
            try {
                writeByType(*link->client, identifier, type, value, index);
            } catch (std::exception const& failure) {
                error = failure.what();
            }
        }
        post([this, weakLink, tagId, error = std::move(error), done] {
            if (weakLink.expired()) return;
            if (!error.empty()) logFailedWrite(tagId, error);
            done(error.empty());
        });
    });
    return false;
}

void OpcuaDriver::handleConnectionClosed(std::string const& connectionName) {
    auto const found = links.find(connectionName);
    if (found != links.end()) {
        auto const& link = found->second;
        link->connected = false;
        link->thread->post([link = link.get(), number = link->number] {
            if (link->clientNumber == number) link->client.reset();
        });
        link->number = 0;
    }
    onConnectionLost(connectionName);
}

// Every thread is told to stop, and the waits of its client are ended,
// before any is waited for: a server that stopped answering holds the stop
// neither for its Read's deadline nor for the closing of its session.
void OpcuaDriver::closeLinks() {
    for (auto const& [name, link] : links) {
        link->thread->beginStop([link = link.get()] { link->client.reset(); });
        link->interrupt->interrupt();
    }
    for (auto const& [name, link] : links) link->thread->stop({});
    links.clear();
}

void OpcuaDriver::stopAsync() {
    closeLinks();
    clientIdsToReadWriteIdentifiers.clear();
    clientIdsToReadIdentifiers.clear();
    readWriteSnapshots.clear();
    readSnapshots.clear();
    identifiersToTagDefIds.clear();
    forgetNodeTypes();
}

// On the driver thread; types of a client replaced since may be another
// server's and are dropped.
void OpcuaDriver::rememberNodeTypes(std::weak_ptr<Link> const& weakLink, std::string const& connectionName,
                                    std::uint64_t number,
                                    std::vector<std::pair<std::string, OpcUa::BuiltinType>> const& types) {
    auto const link = weakLink.lock();
    if (!link || link->number != number || types.empty()) return;
    auto const readWrite = clientIdsToReadWriteIdentifiers.find(connectionName);
    if (readWrite == clientIdsToReadWriteIdentifiers.end()) return;
    std::lock_guard lock(nodeTypesMutex);
    // Only identifiers still registered: the map holds no more than the tags name.
    for (auto const& [identifier, type] : types) {
        if (readWrite->second.count(identifier) != 0)
            nodeTypes.insert_or_assign(std::pair(connectionName, identifier), type);
    }
}

void OpcuaDriver::forgetNodeTypes() {
    std::lock_guard lock(nodeTypesMutex);
    nodeTypes.clear();
}

OpcUa::BuiltinType OpcuaDriver::knownNodeType(DriverTagDefinition const& definition) const {
    if (!tagDefHasValidParameters(definition)) return OpcUa::BuiltinType::Null;
    std::lock_guard lock(nodeTypesMutex);
    auto const found =
        nodeTypes.find(std::pair(definition.parameters.at(SERVER), definition.parameters.at(IDENTIFIER)));
    return found == nodeTypes.end() ? OpcUa::BuiltinType::Null : found->second;
}

std::optional<std::string> OpcuaDriver::refusedWrite(DriverTagDefinition const& definition, ::TagValue const& value,
                                                     std::int32_t) const {
    if (definition.type != ::TagType::Numeric || !value.isNumber) return std::nullopt;
    auto const type = knownNodeType(definition);
    if (type == OpcUa::BuiltinType::Null) return std::nullopt;
    // The same conversion the write makes, for a scalar and for an element
    // of an array alike; a type that is no number is the write's own
    // failure, with its line.
    try {
        OPCUAValueConverter::numberToScalar(type, value.getNumber());
    } catch (std::range_error const& error) {
        return error.what();
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

IDriver::DeviceNumber OpcuaDriver::deviceNumber(DriverTagDefinition const& definition, std::int32_t) const {
    if (definition.type != ::TagType::Numeric) return DeviceNumber::Any;
    auto const type = knownNodeType(definition);
    if (type >= OpcUa::BuiltinType::SByte && type <= OpcUa::BuiltinType::UInt64) return DeviceNumber::Whole;
    return type == OpcUa::BuiltinType::Float ? DeviceNumber::Single : DeviceNumber::Any;
}

}  // namespace OstrelIot::DriverOpcua
