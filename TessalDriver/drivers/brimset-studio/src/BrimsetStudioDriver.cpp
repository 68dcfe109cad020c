#include "BrimsetStudioDriver.hpp"

#include <fmt/format.h>

namespace OstrelIot::DriverBrimsetStudio {

namespace {
constexpr char const* PATH = "Path";
constexpr std::int32_t TEXT_SIZE = 50;
}  // namespace

BrimsetStudioDriver::BrimsetStudioDriver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(logger),
      bpApiFunctions(std::make_shared<BPApiFunctions>()),
      runtime(std::make_unique<RuntimeCalls>(bpApiFunctions, logger)) {}

BrimsetStudioDriver::~BrimsetStudioDriver() = default;

void BrimsetStudioDriver::setBpApiFunctions(std::unique_ptr<IBPApiFunctions> functions) {
    runtime.reset();
    bpApiFunctions = std::move(functions);
    runtime = std::make_unique<RuntimeCalls>(bpApiFunctions, logger);
}

TagUpdatedMessage BrimsetStudioDriver::creatErrorMessage(std::string const& tagId) {
    return TagUpdatedMessage{tagId, ::TagValue(), 0, TagState::COMMUNICATION_ERROR};
}

void BrimsetStudioDriver::logConnectError(std::string const& text) {
    if (!connectErrorLogged) logger->error(text);
}

void BrimsetStudioDriver::unanswered(std::string const& what) {
    if (hangLogged) return;
    hangLogged = true;
    logger->error(
        fmt::format("PLC runtime library did not answer {} within {} ms", what, RuntimeCalls::CALL_LIMIT.count()));
}

bool BrimsetStudioDriver::loadLibrary() {
    struct Loaded {
        IBPApiFunctions::LoadResult result;
        std::string error;
    };
    auto const loaded = runtime->call<Loaded>([](IBPApiFunctions& functions) {
        auto const result = functions.load();
        return Loaded{result, functions.loadError()};
    });
    if (!loaded) {
        unanswered("the start");
        return false;
    }
    if (loaded->result == IBPApiFunctions::LoadResult::Loaded) {
        if (libraryMissing) logger->info(fmt::format("PLC runtime library {} loaded", bpApiFunctions->library()));
        libraryMissing = false;
        return true;
    }
    if (!libraryMissing) {
        if (loaded->result == IBPApiFunctions::LoadResult::NotFound) {
            logger->error(fmt::format("PLC runtime library {} not found", bpApiFunctions->library()));
            logger->verbose(loaded->error);
        } else {
            logger->error(
                fmt::format("PLC runtime library {} cannot be used: {}", bpApiFunctions->library(), loaded->error));
        }
        libraryMissing = true;
    }
    // The tags show that nothing can be read; the filters let the same
    // error through only once.
    handleLostAllConnections();
    return false;
}

namespace {

std::int32_t plcState(IBPApiFunctions& functions) {
    std::int32_t state = BrimsetStudioDriver::STATE_RUNNING;
    std::int32_t out2 = 0, out3 = 0, out4 = 0, out5 = 0, out6 = 0;
    char errorItem[TEXT_SIZE] = {};
    char errorText[TEXT_SIZE] = {};
    functions.BPApiDeviceGetStateA(&state, &out2, &out3, &out4, &out5, &out6, errorItem, TEXT_SIZE, errorText,
                                   TEXT_SIZE);
    return state;
}

// One variable's handle as the library opened it.
struct OpenedHandle {
    std::uint32_t result = 0;
    std::uint32_t handle = 0;
    std::int32_t type = 0;
};

struct OpenedHandles {
    bool plcRunning = false;
    // In the order of the paths asked for; shorter when the runtime said it
    // had not started.
    std::vector<OpenedHandle> handles;
};

bool kept(OpenedHandle const& opened) {
    return opened.result == 0 && ValueConverter::SUPPORTED_DATA_TYPES.count(opened.type) != 0;
}

}  // namespace

void BrimsetStudioDriver::openVariableHandles() {
    auto const definitions = getRegisteredTagDefinitions();
    // The paths to open, by value: the call may outlive this step.
    std::vector<std::optional<std::string>> paths;
    paths.reserve(definitions.size());
    for (auto const& definition : definitions) {
        auto const path = definition.parameters.find(PATH);
        paths.push_back(path != definition.parameters.end() ? std::optional(path->second) : std::nullopt);
    }
    auto opened = runtime->call<OpenedHandles>(
        [paths = std::move(paths)](IBPApiFunctions& functions) {
            OpenedHandles result;
            result.plcRunning = plcState(functions) == STATE_RUNNING;
            if (!result.plcRunning) return result;
            for (auto const& path : paths) {
                auto& entry = result.handles.emplace_back();
                if (!path) continue;
                entry.result = functions.BPApiVarOpenHdlA(path->c_str(), &entry.handle);
                if (entry.result == NOT_STARTED) break;
                if (entry.result != 0) continue;
                functions.BPApiVarGetType(entry.handle, &entry.type);
                // Nothing else would ever close it.
                if (!kept(entry)) functions.BPApiVarCloseHdl(&entry.handle);
            }
            return result;
        },
        [](IBPApiFunctions& functions, OpenedHandles& late) {
            for (auto& entry : late.handles) {
                if (kept(entry)) functions.BPApiVarCloseHdl(&entry.handle);
            }
        });
    if (!opened) {
        unanswered("the opening of the handles");
        throw BPApiNotRunningException("SPS hasn't started yet");
    }
    if (!opened->plcRunning) throw BPApiNotRunningException("SPS hasn't started yet");
    for (std::size_t i = 0; i < opened->handles.size(); ++i) {
        auto const& definition = definitions[i];
        auto const& entry = opened->handles[i];
        auto const path = definition.parameters.find(PATH);
        if (path == definition.parameters.end()) {
            logConnectError(fmt::format("Couldn't open handle for tag {}. Path parameter is missing", definition.id));
            continue;
        }
        if (entry.result == NOT_STARTED) {
            resetHandles();
            throw BPApiNotRunningException("SPS hasn't started yet");
        }
        if (entry.result != 0) {
            logConnectError(fmt::format("Couldn't open handle for tag {} with path {}. Error code: {:X}", definition.id,
                                        path->second, entry.result));
            continue;
        }
        if (!kept(entry)) {
            logConnectError(fmt::format("Couldn't open handle for tag {} with path {}. Data Type {} is not supported",
                                        definition.id, path->second, entry.type));
            continue;
        }
        if (definition.ioType != IOType::Output) {
            readHandles.push_back(ReadEntry{entry.handle, entry.type, definition.id, tagSlot(definition.id)});
        }
        readWriteHandles.push_back(entry.handle);
        handlesToDataTypes[entry.handle] = entry.type;
        handlesToTagDefinitionIds[entry.handle] = definition.id;
        tagDefinitionIdsToHandles[definition.id] = entry.handle;
    }
    std::vector<ReadTarget> targets;
    targets.reserve(readHandles.size());
    for (auto const& entry : readHandles) targets.push_back(ReadTarget{entry.handle, entry.type});
    readTargets = std::make_shared<std::vector<ReadTarget> const>(std::move(targets));
    if (!definitions.empty() && readWriteHandles.empty()) throw BPApiNoHandleOpenException();
}

bool BrimsetStudioDriver::startAsync() {
    if (!loadLibrary()) return false;
    try {
        openVariableHandles();
        running = true;
        connectErrorLogged = false;
        hangLogged = false;
        return true;
    } catch (BPApiNotRunningException const&) {
        return false;
    } catch (BPApiNoHandleOpenException const&) {
        logConnectError(
            fmt::format("Couldn't open any variable Handle. Will try again every {} ms", RETRY_DELAY.count()));
        connectErrorLogged = true;
        return false;
    }
}

void BrimsetStudioDriver::onTagDefinitionsRegistered() {
    // Definitions that come while the library is missing show the error at
    // once, not only at the next start attempt.
    if (libraryMissing) handleLostAllConnections();
    if (!running) return;
    resetHandles();
    connectErrorLogged = false;
    try {
        openVariableHandles();
    } catch (std::runtime_error const&) {
        onAllConnectionsLost();
    }
}

// Closed behind a call that still hangs rather than not at all: the
// library keeps the handles of this process until then.
void BrimsetStudioDriver::resetHandles() {
    if (!readWriteHandles.empty()) {
        auto close = [handles = readWriteHandles](IBPApiFunctions& functions) {
            for (auto handle : handles) functions.BPApiVarCloseHdl(&handle);
            return true;
        };
        if (runtime->busy()) {
            runtime->post(std::move(close));
        } else {
            runtime->call<bool>(std::move(close));
        }
    }
    readWriteHandles.clear();
    readHandles.clear();
    readTargets = std::make_shared<std::vector<ReadTarget> const>();
    handlesToTagDefinitionIds.clear();
    tagDefinitionIdsToHandles.clear();
    handlesToDataTypes.clear();
}

void BrimsetStudioDriver::stopAsync() {
    running = false;
    resetHandles();
}

void BrimsetStudioDriver::lostConnection() {
    logger->error("lost connection");
    onAllConnectionsLost();
}

namespace {

struct ReadOutcome {
    std::uint32_t result = 0;
    ::TagValue value;
};

struct CycleOutcome {
    bool plcRunning = false;
    std::vector<ReadOutcome> reads;
};

}  // namespace

// The state call and every read as one call into the library: a cycle
// costs one hand-over to its thread and back, not one per variable.
void BrimsetStudioDriver::readAsync() {
    auto const cycle = runtime->call<CycleOutcome>([targets = readTargets](IBPApiFunctions& functions) {
        CycleOutcome outcome;
        outcome.plcRunning = plcState(functions) == STATE_RUNNING;
        if (!outcome.plcRunning) return outcome;
        // The library's thread only: reused by every cycle.
        static thread_local ValueConverter::Buffer buffer{};
        outcome.reads.reserve(targets->size());
        for (auto const& target : *targets) {
            auto& read = outcome.reads.emplace_back();
            read.result =
                functions.BPApiVarRead(buffer.data(), target.handle, static_cast<std::int32_t>(buffer.size()));
            if (read.result == NEW_PROJECT) break;
            if (read.result == 0) read.value = ValueConverter::fromBuffer(buffer, target.type);
        }
        return outcome;
    });
    if (!cycle) {
        unanswered("a poll");
        lostConnection();
        return;
    }
    hangLogged = false;
    if (!cycle->plcRunning) {
        lostConnection();
        return;
    }
    // The results follow readHandles: nothing changes it between the call
    // and here, on this thread.
    auto const count = std::min(cycle->reads.size(), readHandles.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto const& entry = readHandles[i];
        auto const& read = cycle->reads[i];
        if (read.result == NEW_PROJECT) {
            // onAllConnectionsLost empties readHandles: the loop ends here.
            lostConnection();
            return;
        }
        if (read.result != 0) {
            logReadError(entry.tagId, fmt::format("Error reading tag {}. Error code: {:X}", entry.tagId, read.result));
            notifyTagUpdatedListeners(creatErrorMessage(entry.tagId));
            continue;
        }
        notifyTagValue(entry.slot, read.value, TagState::OK);
    }
}

bool BrimsetStudioDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) {
    auto const found = tagDefinitionIdsToHandles.find(tagId);
    if (found == tagDefinitionIdsToHandles.end()) {
        logger->error(fmt::format("Couldn't write tag {}. Id is unknown", tagId));
        return false;
    }
    auto const handle = found->second;
    std::vector<unsigned char> bytes;
    try {
        bytes = ValueConverter::toBuffer(value, handlesToDataTypes.at(handle));
    } catch (std::runtime_error const& error) {
        logger->error(fmt::format("Error writing value to tag {}. Error: {}", tagId, error.what()));
        return false;
    }
    auto const result = runtime->call<std::uint32_t>([handle, bytes = std::move(bytes)](IBPApiFunctions& functions) {
        return functions.BPApiVarWrite(handle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    });
    if (!result) {
        logger->error(fmt::format("Error writing value to tag {}. The PLC runtime library did not answer", tagId));
        return false;
    }
    if (*result == 0) return true;
    logger->error(fmt::format("Error writing value to tag {}. Error code: {:X}", tagId, *result));
    return false;
}

}  // namespace OstrelIot::DriverBrimsetStudio
