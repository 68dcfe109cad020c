#pragma once

#include "ostrel/driver/ConnectionRetries.hpp"
#include "ostrel/driver/Driver.hpp"
#include "ostrel/driver/PollDriverWriteQueue.hpp"
#include "ostrel/driver/TagChangeFilter.hpp"

#include "ostrel/core/LoopHandOver.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// The base of every protocol driver: its own event loop on its own thread,
// a start retried until the device answers, one connection attempt per
// connection with timed retries, polling, a change filter in front of the
// listener, and writes queued onto the driver thread.
//
// Threads: every hook, poll, write step and timer runs on the driver thread,
// one at a time, so the caches and the Driver maps need no lock. start() and
// stop() come from the driver service's callers; the queuing operations
// (definitions, registration, connections, writes) from any thread, and only
// post onto the loop, except writes, which wait in a queue of their own so
// that a driver can send them between two requests of a read cycle (see
// sendPendingWrites). stop() joins the driver thread before it touches
// anything, so its own steps and messages run on the caller's thread.
//
// Every timer chain (start retries, polls, connect retries) carries the
// number of the run or attempt that armed it. A chain whose number is no
// longer current ends at its next step, so a restart never leaves an old
// chain running beside the new one, and pending timers that survive a stop
// in the loop do nothing after the next start.
class PollDriver : public Driver {
public:
    // A driver's handle on one tag in the change filter (see TagChangeFilter).
    using TagSlot = TagChangeFilter::Slot;

    static constexpr std::chrono::milliseconds RETRY_DELAY{3000};
    static constexpr std::int32_t DEFAULT_POLL_INTERVAL = 250;
    // Writes handed to a connection (its own thread, its device) and not yet
    // answered. Past these the connection's writes wait in the driver's
    // queue, where writers take turns, instead of in the connection's own
    // queue, where the first flood would hold every later write; and a
    // device that takes its time holds only its own connection's writes.
    static constexpr std::uint32_t MAX_WRITES_UNDER_WAY_PER_CONNECTION = 4;

    explicit PollDriver(std::shared_ptr<IDriverLogger> logger);
    // Ends the thread; queued work and timers are discarded without running.
    // The owner stops a started driver before destroying it.
    ~PollDriver() override;

    // Starts the driver thread and queues the first start attempt. Does
    // nothing while the driver runs or its thread exists.
    void start() override;
    // Ends the driver thread (queued work stays in the loop and runs after
    // the next start; a hook waiting for a device is interrupted), then
    // stopAsync if running, then the error placeholders of every tag.
    void stop() override;
    void addTagDefinitions(DriverTagDefinitionList definitions) override;
    void addConnections(DriverConnections const& newConnections) override;
    void registerTagDefinitions(std::vector<std::string> const& tagIds) override;
    // Queues the order (refused whole, with a line, past the queue's
    // bounds) and posts the step that sends it.
    bool write(std::vector<DriverWrite> order) override;
    // One write of the project's own writers.
    void write(std::string const& tagId, TagValue const& value, std::int32_t index);

    // Passes a message on only when its value or state changed.
    void notifyTagUpdatedListeners(TagUpdatedMessage message) override;
    // Error placeholders for the connection's tags, then a new attempt at once.
    void onConnectionLost(std::string const& connectionName) override;
    // Restarts the driver on the calling (driver) thread, then reports every
    // tag as lost. A device lost again within the retry delay of such a
    // restart is started again only after the retry delay.
    void onAllConnectionsLost() override;
    // Not running (not started, or restarting after a loss), or, for a
    // driver that links per connection, the tag's connection not linked.
    std::optional<std::string> unreachable(DriverTagDefinition const& definition) override;

    // Test seam: shortens the fixed 3000 ms start and connect retry delay.
    void setRetryDelayForTests(std::chrono::milliseconds delay) { retryDelay = delay; }

protected:
    // A registration the driver could not take: the registration is emptied,
    // "couldn't register tag definitions: <reason>" logged, and every tag of
    // the driver shows the error (an unread tag never keeps its last value
    // with state OK). On the driver thread.
    void registrationFailed(std::string const& reason);

    // Hooks of the concrete driver, all called on the driver thread.
    // false: retried after the retry delay; an exception: no retry.
    virtual bool startAsync() { return true; }
    virtual void stopAsync() = 0;
    // logErrors is true on the first attempt only, so that a driver logs its
    // own connection errors once.
    virtual bool connectAsync(std::string const& connectionName, DriverParameters parameters, bool logErrors);
    virtual void readAsync() = 0;
    // true when written.
    virtual bool writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) = 0;
    virtual void onTagDefinitionsRegistered() {}
    // After new definitions replaced the old ones (their registration is
    // gone with them).
    virtual void onTagDefinitionsReplaced() {}
    virtual void onConnectionsAdded() {}
    // Called by stop() on the stopping thread, once the loop takes no new
    // step and before it waits for the driver thread: a driver whose hooks
    // may wait for a device on the driver thread ends that wait here (it
    // closes the link), so that a silent device never makes the stop wait
    // out its time-out. Must not wait for the driver thread.
    virtual void interruptDriverThread() {}

    // Logs a read error once per change from good to bad: nothing while
    // element 0 of the tag was last reported with a bad state.
    void logReadError(std::string const& tagId, std::string const& text);
    // Logs a write the device refused or the driver could not send
    // ("Couldn't write tag {}. {}"), within a budget of lines: writes come
    // as fast as clients send them.
    void logFailedWrite(std::string const& tagId, std::string const& reason);
    // Repeats the element's last value and state, past the change filter.
    // An element with nothing of its own since its tag was last reported
    // whole repeats that report, which is what the element shows.
    void notifyWithCurrentValue(std::string const& tagId, std::int32_t index);
    // The slot of a tag id, made on first use.
    TagSlot tagSlot(std::string const& tagId);
    // notifyTagUpdatedListeners for element 0 of the slot's tag: the same
    // filter, without the lookup by id, and a message is made only when it
    // passes.
    void notifyTagValue(TagSlot const& slot, TagValue value, TagState state = TagState::OK,
                        std::optional<std::int64_t> timestamp = std::nullopt);
    // Whether the slot's tag was last reported OK (as a whole or at element
    // 0). Anything reported in between, an error of a failed write or a lost
    // connection included, makes it false until the next OK report.
    bool lastReportedOk(TagSlot const& slot) const;
    // For a driver whose connects and writes run off the driver thread, so
    // that a slow device never holds the thread: called inside connectAsync
    // (or writeAsync), it tells PollDriver to ignore that hook's answer and
    // wait for the outcome, which the driver reports later, on the driver
    // thread, by calling the returned function once. A connect outcome for
    // an attempt that is no longer current does nothing; a write outcome is
    // answered as writeAsync's would have been.
    std::function<void(bool connected)> deferConnectOutcome();
    // The same for startAsync: the start goes on (or is retried after the
    // retry delay) once the returned function is called with its outcome;
    // an outcome that arrives after a stop or a restart does nothing.
    std::function<void(bool started)> deferStartOutcome();
    // A write whose outcome has not come when the driver stops is answered
    // as failed by the stop (logged, its tag's value sent again).
    std::function<void(bool written)> deferWriteOutcome();
    // Within writeAsync: the device stores another value than the one asked
    // for (held to its range); a successful write of an Output tag then
    // shows that value, not the one asked for.
    void writeStoresInstead(TagValue stored);
    // One-shot timer on the driver loop; a count of 0 or less expires at once.
    void startTimer(std::int64_t milliseconds, std::function<void()> callback);
    // Queues work onto the driver thread (for drivers that receive values on
    // threads of their own).
    void post(std::function<void()> work);
    // Whether a write waits that may go out now, between two read requests:
    // one was queued, and no other step (definitions, connections, a
    // registration) was queued before it, which it must not overtake. Cheap
    // enough for every request of a cycle: two atomic loads, no lock.
    bool hasPendingWrites() const { return writeQueue.hasSendable(); }
    // Whether a write waits for the driver thread, asked from any thread (a
    // connection's thread between two requests): one atomic load.
    bool writesWaiting() const { return writeQueue.hasWrites(); }
    // Sends the queued writes that may go, the writers in turn, on the
    // calling (driver) thread; none while a step queued by post() waits. A
    // driver that reads for long calls it between two requests, so that a
    // write does not wait for the rest of the cycle; the loop sends what is
    // left after the cycle. A write may change what the driver reads through
    // (a lost connection reconnects at once), which the driver then checks.
    void sendPendingWrites();
    // "PollInterval" as a leading decimal integer ("300ms" is 300); 250 when
    // missing, not a number or out of range.
    std::int32_t getPollInterval() const;
    bool isRunning() const { return running; }
    // Whether the driver links to its devices per connection (its
    // connectAsync does the linking), so that a tag's connection tells
    // whether its writes can go.
    virtual bool linksPerConnection() const { return false; }
    // Whether the caller is the driver thread: a hook called by stop() runs
    // on the stopping thread once the driver thread has ended.
    bool onDriverThread() const { return driverThreadId.load() == std::this_thread::get_id(); }

    std::shared_ptr<boost::asio::io_context> const ioContext;

private:
    void startTimerAt(std::chrono::steady_clock::time_point due, std::function<void()> callback);
    void doStart(std::uint64_t startRun);
    void startEnded(std::uint64_t run, bool started);
    // One read, due at the given time (when the last one was due, plus the
    // interval), and the next one scheduled.
    void poll(std::int32_t interval, std::uint64_t chain, std::chrono::steady_clock::time_point due);
    void connectAll();
    void beginConnect(std::string const& connectionName);
    void connect(std::string const& connectionName, bool logErrors, std::uint64_t attempt);
    void connectEnded(std::string const& connectionName, bool logErrors, std::uint64_t attempt, bool connected);
    // The Output tags of a connection just up (null: of a driver that links
    // as a whole, just started): OK without a value.
    void reportOutputsReady(std::string const* connectionName);
    void writeStep(std::string const& tagId, TagValue const& value, std::int32_t index);
    void writeEnded(std::string const& tagId, TagValue const& value, std::int32_t index, IOType ioType, bool written);
    // Sends the queued writes that may go now, the writers in turn, while
    // their connections take more.
    void sendWrites();
    bool connectionTakesWrites(std::string const& tagId);
    std::string const& connectionOf(DriverTagDefinition const& definition);
    void stopEventLoopAndWait();
    void answerWritesLeftByTheStop();
    // After a part was put: the step that applies the waiting configuration
    // is posted when `ask` (none waits already).
    void configurationQueued(bool ask, bool replaced);
    void applyConfiguration();
    // Driver::addTagDefinitions of the list, and every defined tag's slot
    // learns its position in the list.
    void replaceTagDefinitions(DriverTagDefinitionList definitions);

    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::thread thread;
    std::atomic<std::thread::id> driverThreadId;
    std::atomic<bool> running{false};
    // The connections linked now: added when a connect succeeds, removed
    // when one is lost, emptied when all are, by a stop and by a new set of
    // connections. Read by writers' threads.
    mutable std::mutex linkedMutex;
    std::set<std::string> linked;
    void setLinked(std::string const* connectionName, bool isLinked);
    std::set<std::string> linkedNow() const;
    std::atomic<std::chrono::milliseconds> retryDelay{RETRY_DELAY};
    // Written by start/stop while the driver thread does not run, and on the
    // driver thread otherwise; atomic so that the hand-over needs no thought.
    std::atomic<std::uint64_t> startRun{0};
    std::atomic<std::uint64_t> pollChain{0};
    PollDriverWriteQueue writeQueue;
    // Driver thread only: the connect or write whose hook runs now, and
    // whether that hook deferred its outcome.
    struct HookInProgress {
        std::string name;        // connection name or tag id
        std::string connection;  // of a write: its tag's connection
        TagValue value;
        std::int32_t index = 0;
        IOType ioType = IOType::BiDir;
        bool logErrors = false;
        std::uint64_t attempt = 0;
        bool deferred = false;
    };
    HookInProgress hookInProgress;
    // Driver thread only (and the stopping thread once it has ended): the
    // writes whose outcome was deferred and has not come, by number.
    struct UnansweredWrite {
        std::string tagId;
        std::int32_t index = 0;
        std::string connection;
    };
    std::map<std::uint64_t, UnansweredWrite> unansweredWrites;
    // Driver thread only: the count of those per connection.
    std::map<std::string, std::uint32_t, std::less<>> writesUnderWay;
    std::uint64_t writesDeferred = 0;
    // Driver thread only: the run whose startAsync runs now, and whether it
    // deferred its outcome.
    std::uint64_t startHookRun = 0;
    bool startDeferred = false;
    // Driver thread only (reset by start while it does not run).
    ConnectionRetries retries;
    TagChangeFilter changeFilter;
    // The newest definitions, registration and connections not yet taken
    // by the driver thread (see addTagDefinitions).
    struct PendingConfiguration {
        std::optional<DriverTagDefinitionList> definitions;
        std::optional<std::vector<std::string>> registration;
        std::optional<DriverConnections> connections;
    };
    // A take queued on the driver's loop stays there across a stop and the
    // next start (restart keeps it): one round.
    static constexpr std::uint64_t CONFIGURATION_ROUND = 1;
    OstrelIot::LoopHandOver<PendingConfiguration> pendingConfiguration;
    OstrelIot::LogRepeatLimiter configurationLines;
    // Refused and failed writes come as fast as clients send them.
    OstrelIot::LogRepeatLimiter writeRefusals;
};
