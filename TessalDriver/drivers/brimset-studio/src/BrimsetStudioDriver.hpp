#pragma once

#include "ostrel/core/LogText.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "IBPApiFunctions.hpp"
#include "RuntimeCalls.hpp"
#include "ValueConverter.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::DriverBrimsetStudio {

class BPApiNotRunningException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BPApiNoHandleOpenException : public std::runtime_error {
public:
    BPApiNoHandleOpenException() : std::runtime_error("Couldn't open any handle") {}
};

// The variables of the PLC runtime on this controller as tags, through the
// runtime library: one handle per tag, opened at start and whenever the
// definitions change, read every poll cycle into one reused buffer. A PLC
// that stops or loads a new project restarts the driver, which reopens its
// handles once the PLC runs again. Without the library (a controller
// without the PLC runtime) the driver stays starting, its tags in the error
// state, and looks for the library again at every start attempt.
//
// Everything runs on the driver thread but the library calls, which run on
// the library's own thread (RuntimeCalls): a poll cycle's state call and
// reads as one call, a start's opening of every handle as one, each write
// as one. The driver thread waits for none of them: their outcomes come
// back to it as steps of their own. A call not answered within
// RuntimeCalls::CALL_LIMIT counts as unanswered (a runtime that hangs shows
// as a lost connection, a write as failed), and the stop does not wait for
// it.
class BrimsetStudioDriver : public PollDriver {
public:
    static constexpr std::uint32_t NOT_STARTED = 0x81000003;
    static constexpr std::uint32_t NEW_PROJECT = 0x81000008;
    static constexpr std::int32_t STATE_RUNNING = 300;

    explicit BrimsetStudioDriver(std::shared_ptr<IDriverLogger> logger);
    ~BrimsetStudioDriver() override;

    std::string version() override { return "1.1.0"; }
    std::string name() override { return "driver-brimset-studio"; }

    std::vector<std::uint32_t> const& getReadWriteHandles() const { return readWriteHandles; }
    std::unordered_map<std::uint32_t, std::string> const& getHandlesToTagDefinitionIds() const {
        return handlesToTagDefinitionIds;
    }
    std::unordered_map<std::string, std::uint32_t> const& getTagDefinitionIdsToHandles() const {
        return tagDefinitionIdsToHandles;
    }
    std::unordered_map<std::uint32_t, std::int32_t> const& getHandlesToDataTypes() const { return handlesToDataTypes; }
    bool isRunning() const { return running; }
    // A number the variable's type cannot hold ("40000 is outside -32768
    // to 32767"), once its handle is open and its type known; the same
    // conversion the write makes.
    std::optional<std::string> refusedWrite(DriverTagDefinition const& definition, ::TagValue const& value,
                                            std::int32_t index) const override;
    DeviceNumber deviceNumber(DriverTagDefinition const& definition, std::int32_t index) const override;
    // Before start.
    void setBpApiFunctions(std::unique_ptr<IBPApiFunctions> functions);

    static TagUpdatedMessage creatErrorMessage(std::string const& tagId);

    // What the library's thread hands back. One variable's handle as the
    // library opened it:
    struct OpenedHandle {
        std::uint32_t result = 0;
        std::uint32_t handle = 0;
        std::int32_t type = 0;
    };
    struct OpenedHandles {
        bool plcRunning = false;
        // In the order of the paths asked for; shorter when the runtime said
        // it had not started.
        std::vector<OpenedHandle> handles;
    };
    struct ReadOutcome {
        std::uint32_t result = 0;
        ::TagValue value;
    };
    struct CycleOutcome {
        bool plcRunning = false;
        std::vector<ReadOutcome> reads;
    };

protected:
    bool startAsync() override;
    void stopAsync() override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) override;
    void onTagDefinitionsRegistered() override;

private:
    // What a poll needs of one read handle, so that a read looks nothing up.
    struct ReadEntry {
        std::uint32_t handle;
        std::int32_t type;
        std::string tagId;
        TagSlot slot;
    };

    enum class Opening { Opened, NotRunning, NoHandle };

    std::unique_ptr<RuntimeCalls> makeRuntimeCalls();
    // Each of these asks the library on its thread and goes on with `then`
    // on the driver thread once it answered.
    void loadLibrary(std::function<void(bool loaded)> then);
    // `then` is not called when the handles were reset meanwhile: what was
    // opened for them is closed instead.
    void openVariableHandles(std::function<void(Opening)> then);
    Opening recordHandles(std::vector<DriverTagDefinition> const& definitions,
                          std::vector<OpenedHandle> const& handles);
    void cycleAnswered(std::optional<CycleOutcome> const& cycle);
    // Logs once per hang that the library did not answer in time.
    void unanswered(std::string const& what);
    void resetHandles();
    void logConnectError(std::string const& text);
    void lostConnection();

    std::shared_ptr<IBPApiFunctions> bpApiFunctions;
    std::unique_ptr<RuntimeCalls> runtime;
    bool running = false;
    // Counts the resets of the handles: an answer to a call made for
    // handles reset since is dropped.
    std::uint64_t handlesNumber = 0;
    // The poll whose call has not answered yet (0: none), and the count of
    // polls asked.
    std::uint64_t readInFlight = 0;
    std::uint64_t readsAsked = 0;
    // Set while calls go unanswered, so that a hang is logged once.
    bool hangLogged = false;
    bool connectErrorLogged = false;
    // Reported once per absence of the library, not at every start attempt.
    bool libraryMissing = false;
    // The start attempts that find it still missing, at the debug level:
    // one every 3 s for as long as the machine has no PLC runtime.
    OstrelIot::LogRepeatLimiter missingLines;
    std::vector<std::uint32_t> readWriteHandles;
    std::vector<ReadEntry> readHandles;
    std::unordered_map<std::uint32_t, std::string> handlesToTagDefinitionIds;
    std::unordered_map<std::string, std::uint32_t> tagDefinitionIdsToHandles;
    std::unordered_map<std::uint32_t, std::int32_t> handlesToDataTypes;
    // The data type of each tag with an open handle, by tag id, for the
    // writers' threads that ask before a write.
    mutable std::mutex writeTypesMutex;
    std::unordered_map<std::string, std::int32_t> writeTypes;
    // The handles and types of readHandles, in order, as the poll's call
    // into the library takes them: shared, not copied per cycle.
    struct ReadTarget {
        std::uint32_t handle;
        std::int32_t type;
    };
    std::shared_ptr<std::vector<ReadTarget> const> readTargets = std::make_shared<std::vector<ReadTarget> const>();
};

}  // namespace OstrelIot::DriverBrimsetStudio
