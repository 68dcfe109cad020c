#include "ModbusDriver.hpp"

#include "LibmodbusFunctions.hpp"
#include "ModbusExceptions.hpp"
#include "StringEncoder.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NumberText.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>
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
    // White space around the digits is a form's, not another number; the
    // digits themselves are read whole, as the tags' numbers are: read by
    // its leading digits, "3.413e4" went to port 3 and "502abc" to 502.
    std::string_view digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
    auto const value = parseWholeDecimal(digits);
    if (!value) {
        // A run of digits past 64 bits is a number out of every range.
        bool const allDigits = !digits.empty() && std::all_of(digits.begin() + (digits.front() == '-' ? 1 : 0),
                                                              digits.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!allDigits || digits == "-") {
            throw ConnectionSettingError(
                fmt::format("\"{}\" {} is not a whole decimal number", key, quotedForLog(text)));
        }
    }
    if (!value || *value < minimum || *value > maximum) {
        throw ConnectionSettingError(
            fmt::format("\"{}\" {} is outside {} to {}", key, cutForLog(text), minimum, maximum));
    }
    return *value;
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
constexpr long long MAX_UNIT_ID = 255;
constexpr long long MAX_CHARACTER_CODE = 255;

}  // namespace

ModbusDriver::ModbusDriver(std::shared_ptr<IDriverLogger> logger)
    : ModbusDriver(std::move(logger), [] { return std::make_shared<LibmodbusFunctions>(); }) {}

ModbusDriver::ModbusDriver(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory)
    : PollDriver(std::move(logger)), functionsFactory(std::move(functionsFactory)) {}

// The owner stops the driver first; stopping again here only makes sure no
// thread is left using the clients while they are destroyed.
ModbusDriver::~ModbusDriver() { ModbusDriver::stop(); }

void ModbusDriver::Link::dropClient() {
    {
        std::lock_guard lock(contextMutex);
        context.reset();
    }
    client.reset();
}

// Without a context the link may be connecting: the interrupt ends that too.
void ModbusDriver::Link::interrupt() {
    std::lock_guard lock(contextMutex);
    functions->interrupt(context);
}

void ModbusDriver::clearPlan() {
    ++planNumber;
    reads.clear();
    groups.clear();
    planned = false;
    planStale = false;
}

// Every link is told to stop and interrupted first, and only then are the
// threads joined: the waits end together, not one after the other.
void ModbusDriver::closeLinks() {
    for (auto const& [name, link] : links) {
        link->thread->beginStop({});
        link->interrupt();
    }
    for (auto const& link : retired) {
        link->thread->beginStop({});
        link->interrupt();
    }
    for (auto const& [name, link] : links) link->thread->stop({});
    for (auto const& link : retired) link->thread->stop({});
    // The threads have ended: the clients close their links here.
    links.clear();
    retired.clear();
    lines.clear();
}

void ModbusDriver::stop() {
    PollDriver::stop();
    // The driver thread has ended: whatever stopAsync did not clear (it runs
    // only when the driver was running) goes now, before the definitions the
    // plan points into are gone.
    closeLinks();
    clearPlan();
}

void ModbusDriver::stopAsync() {
    closeLinks();
    connections.clear();
    clearPlan();
}

ModbusDriver::ConnectTarget ModbusDriver::readConnectTarget(DriverParameters const& parameters) const {
    ConnectTarget target;
    target.wago = flag(parameters, "Wago");
    // A unit id travels as one byte: 300 or -5 would go to another unit.
    target.unitId = static_cast<int>(connectionNumber(parameters, "UnitId", 0, MAX_UNIT_ID));
    target.swapBytes = flag(parameters, "SwapBytes");
    target.swapBytesInt8 = flag(parameters, "SwapBytesInt8") || target.wago;
    target.swapWords = flag(parameters, "SwapWords") || target.wago;
    if (auto const host = parameters.find("HostAddress"); host != parameters.end()) {
        if (host->second.empty()) throw std::invalid_argument("host address is empty");
        target.host = host->second;
        target.port = static_cast<int>(connectionNumber(parameters, "PortNumber", 1, MAX_PORT));
    }
    if (auto const device = parameters.find("SerialPort"); device != parameters.end()) {
        target.device = device->second;
        // "Parity" is the character code libmodbus expects (78 N, 69 E, 79 O).
        target.parity = static_cast<char>(connectionNumber(parameters, "Parity", 0, MAX_CHARACTER_CODE));
        target.baudRate = static_cast<int>(connectionNumber(parameters, "BaudRate", MIN_BAUD_RATE, MAX_BAUD_RATE));
        target.dataBits = intValue(parameters, "DataBits");
        target.stopBits = intValue(parameters, "StopBits");
    }
    return target;
}

std::shared_ptr<ModbusDriver::Link> const& ModbusDriver::linkOf(std::string const& connectionName,
                                                                std::string const& line) {
    if (auto const found = links.find(connectionName); found != links.end() && found->second->line != line) {
        retire(found);
    }
    auto& link = links[connectionName];
    if (!link) {
        link = std::make_shared<Link>();
        link->functions = functionsFactory();
        link->line = line;
        auto& thread = lines[line];
        // Thread names hold 15 characters: "mb-" and the connection's start.
        if (!thread) thread = std::make_shared<ConnectionThread>("mb-" + connectionName, logger);
        link->thread = thread;
    }
    return link;
}

// The link's client goes on its thread; the thread ends once no link uses
// its line any more.
void ModbusDriver::retire(std::map<std::string, std::shared_ptr<Link>>::iterator found) {
    auto link = std::move(found->second);
    links.erase(found);
    bool const lineInUse =
        std::ranges::any_of(links, [&](auto const& entry) { return entry.second->line == link->line; });
    if (lineInUse) {
        link->thread->post([raw = link.get()] { raw->dropClient(); });
    } else {
        link->thread->beginStop([raw = link.get()] { raw->dropClient(); });
        link->interrupt();
        lines.erase(link->line);
    }
    retired.push_back(std::move(link));
}

// The settings are read here, so that one that is no number is said with
// the connection's failure line; the connect itself runs on the
// connection's thread, and PollDriver takes its outcome when it comes back.
bool ModbusDriver::connectAsync(std::string const& connectionName, DriverParameters parameters, bool) {
    if (!parameters.contains("HostAddress") && !parameters.contains("SerialPort")) {
        return false;
    }
    ConnectTarget target;
    try {
        target = readConnectTarget(parameters);
    } catch (ConnectionSettingError const&) {
        throw;
    } catch (std::exception const&) {
        // The polling driver reports the failure once and retries.
        return false;
    }
    // The units of one serial line share its thread; a TCP device has one of its own.
    auto const& link = linkOf(connectionName, target.device ? "line " + *target.device : "tcp " + connectionName);
    // A new attempt supersedes the client of the last one.
    auto const attempt = ++attempts;
    link->attempt = attempt;
    link->connected = false;
    link->connecting = true;
    link->wago = target.wago;
    link->layout = RegisterLayout{target.swapBytes, target.swapBytesInt8, target.swapWords};
    std::weak_ptr<Link> const weakLink = link;
    link->thread->post([this, raw = link.get(), weakLink, attempt, target, done = deferConnectOutcome()] {
        // The old client goes first: its link is closed before the new one opens.
        raw->dropClient();
        ModbusClient client(raw->functions, target.unitId, target.swapBytes, target.swapBytesInt8, target.swapWords,
                            target.wago);
        bool success = true;
        try {
            if (target.host) client.connectTCP(*target.host, target.port);
            // With both keys the serial line's context replaces the TCP one.
            if (target.device) {
                client.connectRTU(*target.device, target.baudRate, target.parity, target.dataBits, target.stopBits);
            }
        } catch (std::exception const&) {
            success = false;
        }
        if (success) {
            {
                std::lock_guard lock(raw->contextMutex);
                raw->context = client.link();
            }
            raw->client.emplace(std::move(client));
            raw->clientAttempt = attempt;
        }
        post([this, weakLink, attempt, success, done] { connectOutcome(weakLink, attempt, success, done); });
    });
    return false;
}

void ModbusDriver::connectOutcome(std::weak_ptr<Link> const& weakLink, std::uint64_t attempt, bool success,
                                  std::function<void(bool)> const& done) {
    auto const link = weakLink.lock();
    if (!link) return;
    if (link->attempt == attempt) {
        link->connected = success;
        link->connecting = false;
        // The new client's address offsets are planned before the next read.
        if (success) planStale = planned;
    }
    done(success);
}

void ModbusDriver::onConnectionsAdded() {
    // A connection that is no longer configured is no longer read; its
    // thread ends on its own once its request returns.
    for (auto link = links.begin(); link != links.end();) {
        auto const next = std::next(link);
        if (!connections.contains(link->first)) retire(link);
        link = next;
    }
    std::erase_if(retired, [](std::shared_ptr<Link> const& link) {
        if (!link->thread->ended()) return false;
        link->thread->stop({});
        return true;
    });
}

void ModbusDriver::onTagDefinitionsRegistered() { rebuildPlan(); }

std::optional<bool> ModbusDriver::clientWago(std::string const& connectionName) const {
    auto const link = links.find(connectionName);
    if (link == links.end() || !link->second->connected) {
        return std::nullopt;
    }
    return link->second->wago;
}

void ModbusDriver::rebuildPlan() {
    clearPlan();
    // A plan that failed halfway is not read at all: its groups and limits
    // would be a mix of old and new.
    std::vector<RefusedTag> refused;
    groups = buildReadPlan(
        tagDefinitions, [this](std::string const& name) { return clientWago(name); }, &refused);
    std::set<std::string> nowRefused;
    for (auto const& [definition, reason] : refused) {
        nowRefused.insert(definition->id);
        // Said once, not at every planning that follows a reconnect.
        if (refusedTags.contains(definition->id)) continue;
        logger->error(fmt::format("tag {} is not read: {}", definition->id, reason));
        onTagError(*definition, 0);
    }
    refusedTags = std::move(nowRefused);
    splitRefusedGroups();

    for (auto& [connectionName, kinds] : groups) {
        auto requests = std::make_shared<std::vector<ReadRequest>>();
        auto& connectionReads = reads[connectionName];
        for (auto& [kind, objects] : kinds) {
            for (auto& [object, objectGroups] : objects) {
                for (auto& group : objectGroups) {
                    for (auto& tag : group.definitions) tag.slot = tagSlot(tag.definition->id);
                    if (kind == TagType::Numeric) {
                        // One request per group: all numeric tags are read,
                        // registered or not.
                        ReadRequest request;
                        request.object = object;
                        request.address = group.minReadAddress;
                        request.count = group.maxReadAddress - group.minReadAddress + 1;
                        requests->push_back(std::move(request));
                        connectionReads.groups.push_back(&group);
                        connectionReads.tags.push_back(nullptr);
                        continue;
                    }
                    // Boolean and String tags one request each, registered ones only.
                    for (auto const& tag : group.definitions) {
                        auto const& definition = *tag.definition;
                        if (!registeredTagDefinitions.contains(definition.id) ||
                            (kind != TagType::Boolean && kind != TagType::String)) {
                            continue;
                        }
                        ReadRequest request;
                        request.kind =
                            kind == TagType::Boolean ? ReadRequest::Kind::Boolean : ReadRequest::Kind::String;
                        request.object = object;
                        request.address = tag.readAddress;
                        request.count = definition.arraySize;
                        try {
                            if (kind == TagType::Boolean) {
                                request.bitAddress = intParameter(definition, "Bit Adresse");
                            } else {
                                request.encoding = static_cast<Encoding>(intParameter(definition, "Encoding"));
                            }
                        } catch (std::exception const& error) {
                            request.invalid = error.what();
                        }
                        requests->push_back(std::move(request));
                        connectionReads.groups.push_back(nullptr);
                        connectionReads.tags.push_back(&tag);
                    }
                }
            }
        }
        connectionReads.requests = std::move(requests);
    }
    planned = true;
}

void ModbusDriver::splitRefusedGroups() {
    if (splitGroups.empty()) return;
    decltype(splitGroups) stillPlanned;
    for (auto& [connectionName, kinds] : groups) {
        auto const numeric = kinds.find(TagType::Numeric);
        if (numeric == kinds.end()) continue;
        for (auto& [object, objectGroups] : numeric->second) {
            std::vector<GroupedTagDefinitions> planned;
            planned.reserve(objectGroups.size());
            for (auto& group : objectGroups) {
                auto key = std::make_tuple(connectionName, static_cast<int>(object), group.minReadAddress,
                                           group.maxReadAddress);
                if (group.definitions.size() < 2 || !splitGroups.contains(key)) {
                    planned.push_back(std::move(group));
                    continue;
                }
                stillPlanned.insert(std::move(key));
                for (auto& tag : group.definitions) {
                    GroupedTagDefinitions single;
                    single.minReadAddress = tag.readAddress;
                    single.maxReadAddress = tag.readAddress + tag.size - 1;
                    single.definitions.push_back(std::move(tag));
                    planned.push_back(std::move(single));
                }
            }
            objectGroups = std::move(planned);
        }
    }
    splitGroups = std::move(stillPlanned);
}

void ModbusDriver::refreshPlanIfStale() {
    if (!planStale) {
        return;
    }
    try {
        rebuildPlan();
    } catch (std::exception const& error) {
        clearPlan();
        registrationFailed(error.what());
    }
}

// Each connection's cycle runs on its own thread; a connection whose last
// cycle has not come back is left out of this poll, and the others are read
// on time.
// A connection with nothing to read (its tags are all written only) has a
// cycle without requests: it asks its link whether it still stands, so that
// a device gone is noticed without a write, which would be lost.
void ModbusDriver::readAsync() {
    refreshPlanIfStale();
    static auto const nothingToRead = std::make_shared<std::vector<ReadRequest> const>();
    for (auto const& [connectionName, link] : links) {
        if (!link->connected || link->reading) continue;
        auto const planned = reads.find(connectionName);
        auto const& requests = planned == reads.end() ? nothingToRead : planned->second.requests;
        link->reading = true;
        auto cycle = std::make_shared<ReadCycle>();
        cycle->connectionName = connectionName;
        cycle->link = link;
        cycle->requests = requests;
        cycle->answers.reserve(requests->size());
        cycle->attempt = link->attempt;
        cycle->plan = planNumber;
        link->thread->post([this, raw = link.get(), cycle = std::move(cycle)] { readStep(*raw, cycle); });
    }
}

// On the connection's thread, one request per step: a write queued for the
// connection meanwhile goes out next, before the rest of the cycle. A write
// still with the driver thread is let through first: the next step goes
// round the driver thread, which hands the write to this thread on its way.
void ModbusDriver::readStep(Link& link, std::shared_ptr<ReadCycle> const& cycle) {
    auto const& requests = *cycle->requests;
    if (requests.empty()) {
        if (link.client && link.clientAttempt == cycle->attempt && link.client->connected()) {
            try {
                link.client->checkLink();
            } catch (LostConnectionException const& error) {
                cycle->lost = error.what();
            } catch (std::exception const&) {
            }
        }
        post([this, cycle] { readEnded(*cycle); });
        return;
    }
    if (link.client && link.clientAttempt == cycle->attempt && link.client->connected() &&
        cycle->answers.size() < requests.size()) {
        ReadAnswer answer;
        try {
            request(*link.client, requests[cycle->answers.size()], answer);
        } catch (LostConnectionException const& error) {
            cycle->lost = error.what();
        } catch (AddressRefusedException const& error) {
            answer.error = error.what();
            answer.addressRefused = true;
        } catch (std::exception const& error) {
            answer.error = error.what();
        }
        if (!cycle->lost) {
            answer.at = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
            cycle->answers.push_back(std::move(answer));
            if (cycle->answers.size() < requests.size()) {
                if (writesWaiting()) {
                    post([this, cycle] {
                        if (auto const link = cycle->link.lock()) {
                            link->thread->post([this, raw = link.get(), cycle] { readStep(*raw, cycle); });
                        }
                    });
                    return;
                }
                link.thread->post([this, &link, cycle] { readStep(link, cycle); });
                return;
            }
        }
    }
    post([this, cycle] { readEnded(*cycle); });
}

void ModbusDriver::request(ModbusClient& client, ReadRequest const& request, ReadAnswer& answer) {
    if (request.invalid) throw std::invalid_argument(*request.invalid);
    switch (request.kind) {
        case ReadRequest::Kind::Registers:
            answer.words = client.readBuffer(request.address, request.object, request.count);
            break;
        case ReadRequest::Kind::Boolean:
            answer.value = client.readBoolean(request.address, request.object, request.count, request.bitAddress);
            break;
        case ReadRequest::Kind::String:
            answer.value = client.readString(request.address, request.object, request.encoding, request.count);
            break;
    }
}

void ModbusDriver::readEnded(ReadCycle& cycle) {
    auto const& connectionName = cycle.connectionName;
    auto const link = cycle.link.lock();
    if (!link) return;
    link->reading = false;
    // The answers of a client replaced meanwhile are not the connection's.
    if (link->attempt != cycle.attempt || !link->connected) return;
    // Nor are those of a plan replaced meanwhile.
    auto const found = reads.find(connectionName);
    if (cycle.plan == planNumber && found != reads.end()) {
        auto& connectionReads = found->second;
        for (std::size_t i = 0; i < cycle.answers.size(); ++i) {
            // Decoded here, where the tags are.
            auto& answer = cycle.answers[i];
            if (auto* group = connectionReads.groups[i]) {
                applyGroup(connectionName, (*cycle.requests)[i], *group, link->layout, answer);
            } else {
                applyTag(*connectionReads.tags[i], answer);
            }
        }
    }
    if (cycle.lost) {
        // Why the link is renewed: a reply out of step (from another unit,
        // say) looks like any other loss otherwise.
        if (auto const note = admitConnectionLine(connectionName, "link dropped")) {
            logger->error(
                fmt::format("dropped the link to {}: {}{}", cutForLog(connectionName), cutForLog(*cycle.lost), *note));
        }
        linkLost(connectionName, *link);
    }
}

void ModbusDriver::linkLost(std::string const& connectionName, Link& link) {
    link.connected = false;
    // Error placeholders for the connection's tags, and a new attempt at once.
    onConnectionLost(connectionName);
}

void ModbusDriver::reportReadError(PlannedTag const& tag, std::string const& error) {
    logReadError(tag.definition->id, fmt::format("couldn't read {}: {}", tag.definition->id, error));
    onTagError(*tag.definition, 0);
}

void ModbusDriver::applyGroup(std::string const& connectionName, ReadRequest const& request,
                              GroupedTagDefinitions& group, RegisterLayout const& layout, ReadAnswer& answer) {
    if (answer.error && answer.addressRefused && group.definitions.size() > 1) {
        // The registers between the tags may be ones the device has not:
        // the tags are read one by one from the next poll on, and this one
        // shows the refusal.
        splitGroups.emplace(connectionName, static_cast<int>(request.object), group.minReadAddress,
                            group.maxReadAddress);
        planStale = true;
        logger->warning(fmt::format("{} refused registers {} to {} as one read: their {} tags are read one by one "
                                    "from now on ({})",
                                    cutForLog(connectionName), group.minReadAddress, group.maxReadAddress,
                                    group.definitions.size(), cutForLog(*answer.error)));
    }
    if (answer.error) {
        // The request failed as a whole: every tag of the group shows it, and
        // one line tells why.
        logReadError(group.definitions.front().definition->id,
                     fmt::format("couldn't read registers {} to {}: {}", group.minReadAddress, group.maxReadAddress,
                                 *answer.error));
        for (auto& tag : group.definitions) onTagError(*tag.definition, 0);
        return;
    }
    auto& words = answer.words;
    bool const comparable = group.lastWords.size() == words.size();
    for (auto& tag : group.definitions) {
        auto const offset = static_cast<std::size_t>(tag.readAddress - group.minReadAddress);
        // Most registers of a plant hold still between two polls: an
        // unchanged tag costs a comparison, not a decode and a trip through
        // the change filter. Only while the filter still holds the good value
        // of these registers, though: an error reported since (a failed
        // write, a lost connection, a failed decode) is followed by the value
        // again.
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
                layout.decodeInto(words, offset, tag.dataType, 1, &number);
                value = TagValue(number);
            } else {
                value = TagValue(layout.decode(words, offset, tag.dataType, tag.elements));
            }
            notifyTagValue(tag.slot, std::move(value), TagState::OK, answer.at);
        } catch (std::exception const& error) {
            reportReadError(tag, error.what());
        }
    }
    group.lastWords = std::move(words);
}

void ModbusDriver::applyTag(PlannedTag const& tag, ReadAnswer const& answer) {
    if (answer.error) {
        reportReadError(tag, *answer.error);
        return;
    }
    notifyTagUpdatedListeners(
        TagUpdatedMessage{tag.definition->id, answer.value, 0, TagState::OK, std::nullopt, false});
}

// The registers are worked out here; the request goes out on the
// connection's thread, and PollDriver takes its outcome when it comes back.
bool ModbusDriver::writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) {
    auto const definition = tagDefinitions.find(tagId);
    if (definition == tagDefinitions.end()) {
        return false;
    }
    auto const connection = definition->second.parameters.find(connectionParameterName());
    if (connection == definition->second.parameters.end()) {
        logFailedWrite(tagId, "Driver parameters are invalid");
        return false;
    }
    std::string const connectionName = connection->second;
    auto const link = links.find(connectionName);
    // A write during a reconnect waits for it on the link's thread, behind
    // the connect: a device that dropped its link between two polls does
    // not cost the writes of that moment.
    if (link == links.end() || (!link->second->connected && !link->second->connecting)) {
        logFailedWrite(tagId, fmt::format("Not connected with {}", cutForLog(connectionName)));
        return false;
    }
    refreshPlanIfStale();
    // A tag without a usable address has nothing to write to. The offsets
    // are those of the client on the link, or of the one being made.
    std::int32_t address = 0;
    try {
        address = plannedAddresses(definition->second, [this](std::string const& name) -> std::optional<bool> {
                      auto const found = links.find(name);
                      if (found == links.end() || (!found->second->connected && !found->second->connecting)) {
                          return std::nullopt;
                      }
                      return found->second->wago;
                  }).write;
    } catch (std::logic_error const& error) {
        logFailedWrite(tagId, error.what());
        return false;
    }
    // Fails, before anything is sent, on what the tag cannot take.
    auto write = makeWrite(definition->second, address, value, index);
    sendWrite(connectionName, link->second, tagId, std::move(write), deferWriteOutcome(), false);
    return false;
}

std::optional<std::string> ModbusDriver::refusedDefinition(DriverTagDefinition const& definition) const {
    return definitionRefusal(definition);
}

std::optional<std::string> ModbusDriver::refusedWrite(DriverTagDefinition const& definition, TagValue const& value,
                                                      std::int32_t) const {
    // A number parameter that is missing or not a whole number in its range
    // fails every write of the tag: the writer is told why. Anything less
    // sure is the write's own failure, with its line.
    try {
        // Left out of the reads for it, and no write would be sent either.
        if (auto fault = writeAddressFault(definition)) return fault;
        switch (definition.type) {
            case TagType::Boolean: {
                auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
                if (object == ModbusObject::DiscreteInputs) return "is read-only (a discrete input)";
                if (object == ModbusObject::InputRegisters) return "is read-only (a bit of an input register)";
                return std::nullopt;
            }
            case TagType::Numeric:
                if (!value.isNumber) return std::nullopt;
                checkElementFits(value.getNumber(), static_cast<DataType>(intParameter(definition, "Datentype")));
                return std::nullopt;
            case TagType::String: {
                // A character the registers' encoding has not would fail
                // the write on the link after the writer was told "written".
                if (!value.isString) return std::nullopt;
                auto const encoding = static_cast<Encoding>(intParameter(definition, "Encoding"));
                if (encoding != Encoding::Windows1252 && encoding != Encoding::Utf16) return std::nullopt;
                std::size_t units = 0;
                try {
                    // Without the terminating zero, which a text that fills
                    // its registers goes without.
                    units = StringEncoder::fromUtf8String(value.getString(), encoding).size() - 1;
                    if (encoding == Encoding::Windows1252) {
                        auto const& text = value.getString();
                        units = (static_cast<std::size_t>(utf8::distance(text.begin(), text.end())) + 1) / 2;
                    }
                } catch (std::invalid_argument const& error) {
                    return error.what();
                }
                // The registers hold what they hold: a text past them would
                // reach the device cut (a character of two UTF-16 units
                // counts two), while the writer heard "written".
                auto const registers = ModbusClient::stringRegisters(encoding, definition.arraySize);
                if (units > static_cast<std::size_t>(registers)) {
                    return fmt::format("a text of {} registers in its encoding is longer than the tag's {}", units,
                                       registers);
                }
                return std::nullopt;
            }
            default: return std::nullopt;
        }
    } catch (std::range_error const& error) {
        return error.what();
    } catch (std::invalid_argument const& error) {
        return error.what();
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

IDriver::DeviceNumber ModbusDriver::deviceNumber(DriverTagDefinition const& definition, std::int32_t) const {
    if (definition.type != TagType::Numeric) return DeviceNumber::Any;
    try {
        switch (static_cast<DataType>(intParameter(definition, "Datentype"))) {
            case DataType::Int8Odd:
            case DataType::UInt8Odd:
            case DataType::Int8Even:
            case DataType::UInt8Even:
            case DataType::Int16:
            case DataType::UInt16:
            case DataType::Int32:
            case DataType::UInt32: return DeviceNumber::Whole;
            case DataType::Float32: return DeviceNumber::Single;
            default: return DeviceNumber::Any;
        }
    } catch (std::exception const&) {
        // No type, no write: the write fails with its own line.
        return DeviceNumber::Any;
    }
}

ModbusDriver::Write ModbusDriver::makeWrite(DriverTagDefinition const& definition, std::int32_t address,
                                            TagValue const& value, std::int32_t index) const {
    // An element outside the tag would land in the registers of whatever
    // lies behind it.
    std::int32_t const elements = definition.type == TagType::String ? 1 : definition.arraySize;
    if (index < 0 || index >= elements) {
        throw std::out_of_range(fmt::format("element index {} is outside the tag's {} elements", index, elements));
    }
    auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
    switch (definition.type) {
        case TagType::Boolean:
            return [address, object, index, flag = value.getBool(), bit = intParameter(definition, "Bit Adresse")](
                       ModbusClient& client) { client.writeBoolean(address, object, index, flag, bit); };
        case TagType::Numeric: {
            auto const type = static_cast<DataType>(intParameter(definition, "Datentype"));
            // Refused here, on the driver's thread and before anything is
            // queued, with the value and the register's range in the line.
            checkElementFits(value.getNumber(), type);
            return [address, type, index, number = value.getNumber()](ModbusClient& client) {
                client.writeNumber(address, type, index, number);
            };
        }
        case TagType::String:
            return [address, encoding = static_cast<Encoding>(intParameter(definition, "Encoding")),
                    length = definition.arraySize, text = value.getString()](ModbusClient& client) {
                client.writeString(address, encoding, length, text);
            };
        default:
            throw std::invalid_argument(
                fmt::format("tag type {} cannot be written", static_cast<std::int32_t>(definition.type)));
    }
}

void ModbusDriver::sendWrite(std::string const& connectionName, std::shared_ptr<Link> const& link,
                             std::string const& tagId, Write write, std::function<void(bool)> done, bool retried) {
    std::weak_ptr<Link> const weakLink = link;
    link->thread->post([this, raw = link.get(), weakLink, connectionName, tagId, write = std::move(write),
                        attempt = link->attempt, done = std::move(done), retried] {
        auto outcome = WriteOutcome::Written;
        std::string text;
        if (!raw->client || raw->clientAttempt != attempt || !raw->client->connected()) {
            outcome = WriteOutcome::NotConnected;
        } else {
            try {
                write(*raw->client);
            } catch (LostConnectionException const& error) {
                outcome = WriteOutcome::Lost;
                text = error.what();
            } catch (ReadWriteException const& error) {
                outcome = WriteOutcome::Refused;
                text = error.what();
            } catch (std::exception const& error) {
                outcome = WriteOutcome::Failed;
                text = error.what();
            }
        }
        post([this, weakLink, connectionName, tagId, write, attempt, done, retried, outcome, text] {
            writeEnded(weakLink, connectionName, tagId, write, attempt, done, retried, outcome, text);
        });
    });
}

void ModbusDriver::writeEnded(std::weak_ptr<Link> const& weakLink, std::string const& connectionName,
                              std::string const& tagId, Write const& write, std::uint64_t attempt,
                              std::function<void(bool)> const& done, bool retried, WriteOutcome outcome,
                              std::string const& text) {
    auto const link = weakLink.lock();
    if (!link) return;
    switch (outcome) {
        case WriteOutcome::Written: done(true); return;
        case WriteOutcome::Refused:
            // The device refused: the tag shows the error until the next
            // poll reports its value again.
            logFailedWrite(tagId, text);
            if (auto const definition = tagDefinitions.find(tagId); definition != tagDefinitions.end()) {
                onTagError(definition->second, 0);
            }
            break;
        case WriteOutcome::Failed: logFailedWrite(tagId, text); break;
        case WriteOutcome::Lost:
            logFailedWrite(tagId, text);
            if (link->attempt == attempt && link->connected) linkLost(connectionName, *link);
            break;
        case WriteOutcome::NotConnected:
            // The link broke under an earlier request and a new client is on
            // its way, queued ahead of this write: the write goes to it, once.
            if (!retried && link->attempt != attempt) {
                sendWrite(connectionName, link, tagId, write, done, true);
                return;
            }
            logFailedWrite(tagId, fmt::format("Not connected with {}", cutForLog(connectionName)));
            break;
    }
    done(false);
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
