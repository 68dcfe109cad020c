#pragma once

#include "ostrel/driver/PollDriver.hpp"
#include "IBPApiFunctions.hpp"
#include "ValueConverter.hpp"

#include <memory>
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
// Everything, the library calls included, runs on the driver thread.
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
    void setBpApiFunctions(std::unique_ptr<IBPApiFunctions> functions) { bpApiFunctions = std::move(functions); }

    static TagUpdatedMessage creatErrorMessage(std::string const& tagId);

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

    bool loadLibrary();
    bool isSpsRunning();
    void openVariableHandles();
    void openVariableHandle(DriverTagDefinition const& definition);
    // false when the PLC has loaded a new project.
    void readVariable(ReadEntry const& entry);
    void resetHandles();
    void logConnectError(std::string const& text);
    void lostConnection();

    std::unique_ptr<IBPApiFunctions> bpApiFunctions;
    bool running = false;
    bool connectErrorLogged = false;
    // Reported once per absence of the library, not at every start attempt.
    bool libraryMissing = false;
    std::vector<std::uint32_t> readWriteHandles;
    std::vector<ReadEntry> readHandles;
    std::unordered_map<std::uint32_t, std::string> handlesToTagDefinitionIds;
    std::unordered_map<std::string, std::uint32_t> tagDefinitionIdsToHandles;
    std::unordered_map<std::uint32_t, std::int32_t> handlesToDataTypes;
    ValueConverter::Buffer readBuffer{};
};

}  // namespace OstrelIot::DriverBrimsetStudio
