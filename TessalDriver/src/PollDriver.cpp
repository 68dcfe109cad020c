#include "ostrel/driver/PollDriver.hpp"
#include "ostrel/driver/ErrorPlaceholder.hpp"

#include "ostrel/core/LogText.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// A hook that throws must not end the driver thread: the loop logs the
// error and carries on with the next handler.
void runLoop(boost::asio::io_context& io, IDriverLogger& logger) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (std::exception const& e) {
            logger.error(e.what());
        } catch (...) {
            logger.error("unknown exception");
        }
    }
}

}  // namespace

PollDriver::PollDriver(std::shared_ptr<IDriverLogger> logger)
    : Driver(std::move(logger)), ioContext(std::make_shared<boost::asio::io_context>()) {}

PollDriver::~PollDriver() { stopEventLoopAndWait(); }

void PollDriver::start() {
    if (running || thread.joinable()) return;
    ioContext->restart();
    workGuard.emplace(ioContext->get_executor());
    auto const run = ++startRun;
    retries.resetRestarts();
    auto const threadName = name().substr(0, 15);
    thread = std::thread([this, threadName] {
        ::pthread_setname_np(::pthread_self(), threadName.c_str());
        driverThreadId = std::this_thread::get_id();
        runLoop(*ioContext, *logger);
        driverThreadId = std::thread::id();
    });
    post([this, run] { doStart(run); });
}

void PollDriver::stopEventLoopAndWait() {
    workGuard.reset();
    ioContext->stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) interruptDriverThread();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void PollDriver::stop() {
    stopEventLoopAndWait();
    // Timers of this run that fire after a later start must find nothing to do.
    ++startRun;
    ++pollChain;
    if (running) stopAsync();
    running = false;
    setLinked(nullptr, false);
    answerWritesLeftByTheStop();
    Driver::stop();
}

// The driver's threads have ended: a write still waiting for its outcome
// would never get one (the step that carries it, if any, waits in a loop
// that no longer runs). It is answered as failed here, so that no write is
// lost without a word; an outcome that comes after a later start finds it
// answered and does nothing. So are the writes still queued (held back
// while their connection had writes under way): a driver is mostly
// destroyed after its stop, and one started again (a certificate change)
// must not send writes the writers have long given up on.
void PollDriver::answerWritesLeftByTheStop() {
    auto const left = std::exchange(unansweredWrites, {});
    writesUnderWay.clear();
    for (auto const& [number, write] : left) {
        logFailedWrite(write.tagId, "The driver stopped before the device answered");
        notifyWithCurrentValue(write.tagId, write.index);
    }
    for (auto const& write : writeQueue.takeAll()) {
        logFailedWrite(write.tagId, "The driver stopped before the write was sent");
        notifyWithCurrentValue(write.tagId, write.index);
    }
}

void PollDriver::post(std::function<void()> work) {
    writeQueue.stepQueued();
    boost::asio::post(*ioContext, [this, work = std::move(work)] {
        writeQueue.stepStarted();
        work();
    });
}

void PollDriver::startTimer(std::int64_t milliseconds, std::function<void()> callback) {
    startTimerAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), std::move(callback));
}

void PollDriver::startTimerAt(std::chrono::steady_clock::time_point due, std::function<void()> callback) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext, due);
    timer->async_wait([timer, callback = std::move(callback)](boost::system::error_code const& error) {
        if (!error) callback();
    });
}

void PollDriver::doStart(std::uint64_t run) {
    if (run != startRun) return;
    bool started = false;
    startHookRun = run;
    startDeferred = false;
    try {
        started = startAsync();
    } catch (std::exception const& e) {
        startDeferred = false;
        logger->info(fmt::format("couldn't start: {}", e.what()));
        return;
    }
    if (startDeferred) {
        startDeferred = false;
        return;
    }
    startEnded(run, started);
}

std::function<void(bool)> PollDriver::deferStartOutcome() {
    startDeferred = true;
    // An outcome that arrives after a stop, a restart or a newer attempt
    // belongs to a run that is over.
    return [this, run = startHookRun](bool started) {
        if (run == startRun && !running) startEnded(run, started);
    };
}

void PollDriver::startEnded(std::uint64_t run, bool started) {
    if (!started) {
        startTimer(retryDelay.load().count(), [this, run] { doStart(run); });
        return;
    }
    logger->info(fmt::format("started. Version: {}", version()));
    running = true;
    if (!registeredTagDefinitions.empty()) {
        try {
            onTagDefinitionsRegistered();
        } catch (std::exception const& e) {
            registrationFailed(e.what());
        }
    }
    // A driver that links to its device as a whole has reached it now.
    if (!linksPerConnection()) reportOutputsReady(nullptr);
    auto const chain = ++pollChain;
    auto const interval = getPollInterval();
    post([this, interval, chain] { poll(interval, chain, std::chrono::steady_clock::now()); });
}

std::int32_t PollDriver::getPollInterval() const {
    auto const found = parameters.find("PollInterval");
    if (found == parameters.end()) return DEFAULT_POLL_INTERVAL;
    try {
        return std::stoi(found->second);
    } catch (std::logic_error const&) {
        return DEFAULT_POLL_INTERVAL;
    }
}

// The period runs from the start of one read to the start of the next, so
// that a cycle's own time does not stretch it, and the next read is due one
// period after this one was due, so that the timer's own lateness does not
// add up either. Reads never overlap: the next one is scheduled only once
// this one has returned. A cycle that ends after the next was due is
// followed by it at once, and the period counts from that read, so a slow
// device is not asked again and again to catch up.
void PollDriver::poll(std::int32_t interval, std::uint64_t chain, std::chrono::steady_clock::time_point due) {
    if (!running || chain != pollChain) return;
    try {
        readAsync();
    } catch (std::exception const& e) {
        logger->error(fmt::format("couldn't read: {}", e.what()));
    }
    auto const now = std::chrono::steady_clock::now();
    auto const nextDue = due + std::chrono::milliseconds(interval);
    if (interval <= 0 || nextDue <= now) {
        post([this, interval, chain] { poll(interval, chain, std::chrono::steady_clock::now()); });
        return;
    }
    startTimerAt(nextDue, [this, interval, chain, nextDue] { poll(interval, chain, nextDue); });
}

bool PollDriver::connectAsync(std::string const&, DriverParameters, bool) { return false; }

// Each of the three replaces its whole part of the configuration, so a
// newer one makes one still waiting for the driver thread worthless: it
// takes that one's place, and a flood of them while the driver thread is
// held costs one list of each kind, not one per call. A registration
// belongs to the definitions it was made for: newer definitions drop a
// registration still waiting, as they would have cleared it once applied.
void PollDriver::addTagDefinitions(DriverTagDefinitionList definitions) {
    bool replaced = false;
    bool const ask = pendingConfiguration.put(CONFIGURATION_ROUND, [&definitions, &replaced](auto& locked) {
        replaced = locked.held.definitions.has_value();
        locked.held.definitions = std::move(definitions);
        locked.held.registration.reset();
    });
    configurationQueued(ask, replaced);
}

void PollDriver::registerTagDefinitions(std::vector<std::string> const& tagIds) {
    bool replaced = false;
    bool const ask = pendingConfiguration.put(CONFIGURATION_ROUND, [&tagIds, &replaced](auto& locked) {
        replaced = locked.held.registration.has_value();
        locked.held.registration = tagIds;
    });
    configurationQueued(ask, replaced);
}

void PollDriver::addConnections(DriverConnections const& newConnections) {
    bool replaced = false;
    bool const ask = pendingConfiguration.put(CONFIGURATION_ROUND, [&newConnections, &replaced](auto& locked) {
        replaced = locked.held.connections.has_value();
        locked.held.connections = newConnections;
    });
    configurationQueued(ask, replaced);
}

void PollDriver::configurationQueued(bool ask, bool replaced) {
    // Normal at every start (the host sends its definitions more than once
    // while the driver thread starts): a line for whoever looks into the
    // driver's queue, not for the operator.
    if (replaced) {
        if (auto const note = configurationLines.admit("replaced")) {
            logger->verbose(fmt::format(
                "a newer configuration took the place of one the driver thread had not taken yet{}", *note));
        }
    }
    if (ask) post([this] { applyConfiguration(); });
}

void PollDriver::applyConfiguration() {
    auto taken =
        pendingConfiguration.take([](auto& locked) { return std::exchange(locked.held, PendingConfiguration{}); });
    if (taken.definitions) {
        replaceTagDefinitions(std::move(*taken.definitions));
        onTagDefinitionsReplaced();
    }
    if (taken.registration) {
        try {
            Driver::registerTagDefinitions(*taken.registration);
            onTagDefinitionsRegistered();
            if (linksPerConnection()) {
                for (auto const& connectionName : linkedNow()) reportOutputsReady(&connectionName);
            } else if (running) {
                reportOutputsReady(nullptr);
            }
        } catch (std::exception const& e) {
            registrationFailed(e.what());
        }
    }
    if (taken.connections) {
        try {
            Driver::addConnections(*taken.connections);
            // Every connection is made anew: none is linked until its
            // connect says so again.
            setLinked(nullptr, false);
            connectAll();
            onConnectionsAdded();
        } catch (std::exception const& e) {
            logger->error(fmt::format("couldn't add connection: {}", e.what()));
        }
    }
}

void PollDriver::replaceTagDefinitions(DriverTagDefinitionList definitions) {
    changeFilter.setPositions(definitions.items());
    storeTagDefinitions(std::move(definitions));
}

PollDriver::TagSlot PollDriver::tagSlot(std::string const& tagId) { return changeFilter.slot(tagId); }

// The order waits in the queue, beside other writers' orders; the step
// posted here sends what may go unless a read cycle or an answered write has
// sent it already. A step posted after this one (new definitions, say) runs
// before any later write, as it would have without the queue.
bool PollDriver::write(std::vector<DriverWrite> order) {
    if (order.empty()) return true;
    auto const first = order.front().tagId;
    auto const sequence = writeQueue.push(std::move(order));
    if (!sequence) {
        // The driver thread or the device is held up, or this writer writes
        // faster than any device takes it. Nothing is posted either: the
        // loop's own queue would grow instead.
        if (auto const note = writeRefusals.admit("write queue full")) {
            logger->warning(fmt::format("write of {} refused: the queue of writes is full{}",
                                        OstrelIot::quotedForLog(first), *note));
        }
        return false;
    }
    boost::asio::post(*ioContext, [this, sequence = *sequence] {
        writeQueue.released(sequence);
        sendWrites();
    });
    return true;
}

void PollDriver::write(std::string const& tagId, TagValue const& value, std::int32_t index) {
    std::vector<DriverWrite> order;
    order.push_back(DriverWrite{tagId, value, index});
    write(std::move(order));
}

void PollDriver::sendPendingWrites() { sendWrites(); }

void PollDriver::sendWrites() {
    while (auto pending =
               writeQueue.takeNext([this](auto const& write) { return connectionTakesWrites(write.tagId); })) {
        // One failing write must not take the later ones with it.
        try {
            writeStep(pending->tagId, pending->value, pending->index);
        } catch (std::exception const& e) {
            logger->error(fmt::format("couldn't write {}: {}", pending->tagId, e.what()));
        }
    }
}

std::string const& PollDriver::connectionOf(DriverTagDefinition const& definition) {
    static std::string const none;
    auto const found = definition.parameters.find(connectionParameterName());
    return found == definition.parameters.end() ? none : found->second;
}

// A write the driver refuses without its device (an unknown tag) goes at
// once; it takes no place under way.
bool PollDriver::connectionTakesWrites(std::string const& tagId) {
    if (writesUnderWay.empty()) return true;
    auto const definition = tagDefinitions.find(tagId);
    if (definition == tagDefinitions.end()) return true;
    auto const found = writesUnderWay.find(connectionOf(definition->second));
    return found == writesUnderWay.end() || found->second < MAX_WRITES_UNDER_WAY_PER_CONNECTION;
}

void PollDriver::setLinked(std::string const* connectionName, bool isLinked) {
    std::lock_guard lock(linkedMutex);
    if (connectionName == nullptr) {
        linked.clear();
    } else if (isLinked) {
        linked.insert(*connectionName);
    } else {
        linked.erase(*connectionName);
    }
}

std::set<std::string> PollDriver::linkedNow() const {
    std::lock_guard lock(linkedMutex);
    return linked;
}

std::optional<std::string> PollDriver::unreachable(DriverTagDefinition const& definition) {
    if (!running) return std::string("cannot be written now: the driver has not reached its device");
    if (!linksPerConnection()) return std::nullopt;
    auto const& connectionName = connectionOf(definition);
    std::lock_guard lock(linkedMutex);
    if (linked.count(connectionName) != 0) return std::nullopt;
    return fmt::format("cannot be written now: its connection {} is not connected",
                       OstrelIot::quotedForLog(connectionName));
}

void PollDriver::connectAll() {
    for (auto const& [connectionName, connectionParameters] : connections) {
        beginConnect(connectionName);
    }
}

// A new attempt supersedes any retry chain of the same connection, so that
// repeated connection sets or losses never multiply the retries.
void PollDriver::beginConnect(std::string const& connectionName) {
    connect(connectionName, true, retries.begin(connectionName));
}

void PollDriver::connect(std::string const& connectionName, bool logErrors, std::uint64_t attempt) {
    auto const found = connections.find(connectionName);
    if (found == connections.end() || !retries.isCurrent(connectionName, attempt)) return;

    bool connected = false;
    hookInProgress.name = connectionName;
    hookInProgress.logErrors = logErrors;
    hookInProgress.attempt = attempt;
    hookInProgress.deferred = false;
    try {
        connected = connectAsync(connectionName, found->second, logErrors);
    } catch (std::exception const& e) {
        if (logErrors) {
            logger->error(fmt::format("Couldn't connect with {}: {}", OstrelIot::cutForLog(connectionName),
                                      OstrelIot::cutForLog(e.what())));
        }
    }
    if (hookInProgress.deferred) {
        hookInProgress.deferred = false;
        return;
    }
    connectEnded(connectionName, logErrors, attempt, connected);
}

std::function<void(bool)> PollDriver::deferConnectOutcome() {
    hookInProgress.deferred = true;
    return [this, name = hookInProgress.name, logErrors = hookInProgress.logErrors,
            attempt = hookInProgress.attempt](bool connected) {
        if (connections.count(name) == 0 || !retries.isCurrent(name, attempt)) return;
        connectEnded(name, logErrors, attempt, connected);
    };
}

std::function<void(bool)> PollDriver::deferWriteOutcome() {
    hookInProgress.deferred = true;
    auto const number = ++writesDeferred;
    unansweredWrites.emplace(number,
                             UnansweredWrite{hookInProgress.name, hookInProgress.index, hookInProgress.connection});
    ++writesUnderWay[hookInProgress.connection];
    return [this, number, tagId = hookInProgress.name, value = hookInProgress.value, index = hookInProgress.index,
            ioType = hookInProgress.ioType](bool written) {
        auto const found = unansweredWrites.find(number);
        // Answered already, as failed, by a stop.
        if (found == unansweredWrites.end()) return;
        auto const underWay = writesUnderWay.find(found->second.connection);
        if (underWay != writesUnderWay.end() && --underWay->second == 0) writesUnderWay.erase(underWay);
        unansweredWrites.erase(found);
        writeEnded(tagId, value, index, ioType, written);
        // The connection takes another write: the next in turn goes now, not
        // at the next write's step. Posted, not sent here: a driver may
        // answer inside a hook of its own.
        boost::asio::post(*ioContext, [this] { sendWrites(); });
    };
}

void PollDriver::writeStoresInstead(TagValue stored) { hookInProgress.value = std::move(stored); }

void PollDriver::connectEnded(std::string const& connectionName, bool logErrors, std::uint64_t attempt,
                              bool connected) {
    if (connected) {
        setLinked(&connectionName, true);
        retries.connected(connectionName, std::chrono::steady_clock::now());
        if (auto const note = admitConnectionLine(connectionName, "connected")) {
            logger->info(fmt::format("Connected with {}{}", OstrelIot::cutForLog(connectionName), *note));
        }
        reportOutputsReady(&connectionName);
        return;
    }
    auto const delay = retryDelay.load().count();
    if (logErrors) {
        if (auto const note = admitConnectionLine(connectionName, "couldn't connect")) {
            logger->error(fmt::format("Couldn't connect with {}. Will retry every {} ms{}",
                                      OstrelIot::cutForLog(connectionName), delay, *note));
        }
    }
    startTimer(delay, [this, connectionName, attempt] { connect(connectionName, false, attempt); });
}

// An Output tag is never read: nothing but its link tells what it shows.
// Once its connection is up (for a driver that links as a whole: once the
// driver has started, which it does only when it reached its device), an
// element not reported OK since (the tag cache's error before any value, or
// a lost link's placeholder) is OK without a value, none being known, until
// a write gives it one; an element written meanwhile keeps what was
// written. So are the Output tags registered while their link is up.
void PollDriver::reportOutputsReady(std::string const* connectionName) {
    for (auto const& tagId : registeredTagDefinitions) {
        auto const definition = tagDefinitions.find(tagId);
        if (definition == tagDefinitions.end() || definition->second.ioType != IOType::Output ||
            (connectionName != nullptr && connectionOf(definition->second) != *connectionName)) {
            continue;
        }
        auto const elements =
            definition->second.type == TagType::String ? 1 : std::max<std::int32_t>(1, definition->second.arraySize);
        for (std::int32_t index = 0; index < elements; ++index) {
            if (changeFilter.current(tagId, index).state == TagState::OK) continue;
            notifyTagUpdatedListeners(TagUpdatedMessage{tagId, TagValue(), index, TagState::OK, std::nullopt, false});
        }
    }
}

// Nothing of a failed registration is read: every tag of the driver shows
// the error rather than its last value as OK.
void PollDriver::registrationFailed(std::string const& reason) {
    registeredTagDefinitions.clear();
    logger->error(fmt::format("couldn't register tag definitions: {}", reason));
    handleLostAllConnections();
}

// A device that takes the connection but drops it at its first request
// would otherwise be reconnected at every poll: a new connection, a lost one
// and their lines each time. Once a link is lost again within the retry
// delay of its connect, the reconnects keep that pace until a link
// outlives it.
void PollDriver::onConnectionLost(std::string const& connectionName) {
    setLinked(&connectionName, false);
    Driver::onConnectionLost(connectionName);
    auto const delay = retryDelay.load();
    auto const reconnect = retries.reconnectAfterLoss(connectionName, std::chrono::steady_clock::now(), delay);
    if (reconnect == ConnectionRetries::Restart::Now) {
        beginConnect(connectionName);
        return;
    }
    if (reconnect == ConnectionRetries::Restart::FirstPaced) {
        if (auto const note = admitConnectionLine(connectionName, "lost again")) {
            logger->info(fmt::format("lost {} again right after its reconnect: reconnects every {} ms{}",
                                     OstrelIot::cutForLog(connectionName), delay.count(), *note));
        }
    }
    // A new attempt: an older retry chain of the connection ends.
    auto const attempt = retries.begin(connectionName);
    startTimer(delay.count(), [this, connectionName, attempt] { connect(connectionName, true, attempt); });
}

// A device that answers a start but fails every read right after it (a
// runtime that lists an application whose variables it cannot give) would
// otherwise be restarted at once, over and over, as fast as it answers: a
// busy driver thread, a new connection and a log line per round. Once a
// restart is lost again within the retry delay, the restarts keep that pace
// until a run outlives it.
void PollDriver::onAllConnectionsLost() {
    stopAsync();
    running = false;
    setLinked(nullptr, false);
    // A start retry chain still pending ends here; this restart replaces it.
    auto const run = ++startRun;
    auto const delay = retryDelay.load();
    auto const restart = retries.restartAfterLoss(std::chrono::steady_clock::now(), delay);
    if (restart == ConnectionRetries::Restart::Now) {
        doStart(run);
    } else {
        if (restart == ConnectionRetries::Restart::FirstPaced)
            logger->info(fmt::format("lost again right after its restart: starts again every {} ms", delay.count()));
        startTimer(delay.count(), [this, run] {
            if (run != startRun) return;
            retries.restartBegins(std::chrono::steady_clock::now());
            doStart(run);
        });
    }
    Driver::onAllConnectionsLost();
}

void PollDriver::writeStep(std::string const& tagId, TagValue const& value, std::int32_t index) {
    auto const definition = tagDefinitions.find(tagId);
    // A NaN means nothing to a device; refused like a write to an Input tag.
    if (definition == tagDefinitions.end() || definition->second.ioType == IOType::Input ||
        (value.isNumber && std::isnan(value.getNumber()))) {
        notifyWithCurrentValue(tagId, index);
        return;
    }
    // Copied: the hook may change the definitions (a restart on a lost device).
    auto const ioType = definition->second.ioType;
    bool written = false;
    hookInProgress.name = tagId;
    hookInProgress.connection = connectionOf(definition->second);
    hookInProgress.value = value;
    hookInProgress.index = index;
    hookInProgress.ioType = ioType;
    hookInProgress.deferred = false;
    try {
        written = writeAsync(tagId, value, index);
    } catch (std::exception const& e) {
        logFailedWrite(tagId, e.what());
    }
    if (hookInProgress.deferred) {
        hookInProgress.deferred = false;
        return;
    }
    // The value the device stores, which the hook may have told.
    auto const stored = std::move(hookInProgress.value);
    writeEnded(tagId, stored, index, ioType, written);
}

void PollDriver::writeEnded(std::string const& tagId, TagValue const& value, std::int32_t index, IOType ioType,
                            bool written) {
    if (!written) {
        notifyWithCurrentValue(tagId, index);
        return;
    }
    // An Output tag is never read back: the written value is its new value.
    if (ioType == IOType::Output) {
        notifyTagUpdatedListeners(TagUpdatedMessage{tagId, value, index, TagState::OK, std::nullopt, false});
    }
}

void PollDriver::logFailedWrite(std::string const& tagId, std::string const& reason) {
    if (auto const note = writeRefusals.admit("write failed")) {
        logger->error(fmt::format("Couldn't write tag {}. {}{}", tagId, OstrelIot::cutForLog(reason), *note));
    }
}

void PollDriver::notifyWithCurrentValue(std::string const& tagId, std::int32_t index) {
    auto message = changeFilter.current(tagId, index);
    // Never reported (a device the driver has not reached since its start):
    // the error with the placeholder a lost device's tags show, not without
    // a value, which the tag cache would keep in place of the value it had.
    // An Output tag whose connection is up is OK without a value, and stays
    // so.
    if (!message.value.hasKind() && message.state != TagState::OK) {
        if (auto const definition = tagDefinitions.find(tagId); definition != tagDefinitions.end()) {
            message.value = errorPlaceholder(definition->second, false);
        }
    }
    forwardToListener(std::move(message));
}

void PollDriver::notifyTagUpdatedListeners(TagUpdatedMessage message) {
    if (changeFilter.passes(message)) forwardToListener(std::move(message));
}

void PollDriver::notifyTagValue(TagSlot const& slot, TagValue value, TagState state,
                                std::optional<std::int64_t> timestamp) {
    if (auto message = changeFilter.passes(slot, std::move(value), state, timestamp))
        forwardToListener(std::move(*message));
}

bool PollDriver::lastReportedOk(TagSlot const& slot) const { return changeFilter.lastReportedOk(slot); }

void PollDriver::logReadError(std::string const& tagId, std::string const& text) {
    if (!changeFilter.lastReportedBad(tagId)) logger->error(text);
}
