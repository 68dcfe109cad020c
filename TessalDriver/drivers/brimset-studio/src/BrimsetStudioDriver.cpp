#include "BrimsetStudioDriver.hpp"

#include <fmt/format.h>

namespace OstrelIot::DriverBrimsetStudio {

namespace {
constexpr char const* PATH = "Path";
constexpr std::int32_t TEXT_SIZE = 50;
}  // namespace

BrimsetStudioDriver::BrimsetStudioDriver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(logger), bpApiFunctions(std::make_shared<BPApiFunctions>()), runtime(makeRuntimeCalls()) {}

BrimsetStudioDriver::~BrimsetStudioDriver() = default;

std::unique_ptr<RuntimeCalls> BrimsetStudioDriver::makeRuntimeCalls() {
    return std::make_unique<RuntimeCalls>(
        bpApiFunctions, logger, [this](std::function<void()> step) { post(std::move(step)); },
        [this](std::chrono::milliseconds delay, std::function<void()> step) {
            startTimer(delay.count(), std::move(step));
        });
}

void BrimsetStudioDriver::setBpApiFunctions(std::unique_ptr<IBPApiFunctions> functions) {
    runtime.reset();
    bpApiFunctions = std::move(functions);
    runtime = makeRuntimeCalls();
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

namespace {

struct Loaded {
    IBPApiFunctions::LoadResult result;
    std::string error;
};

}  // namespace

void BrimsetStudioDriver::loadLibrary(std::function<void(bool loaded)> then) {
    runtime->call<Loaded>(
        [](IBPApiFunctions& functions) {
            auto const result = functions.load();
            return Loaded{result, functions.loadError()};
        },
        [this, then = std::move(then)](std::optional<Loaded> loaded) {
            if (!loaded) {
                unanswered("the start");
                then(false);
                return;
            }
            if (loaded->result == IBPApiFunctions::LoadResult::Loaded) {
                if (libraryMissing) {
                    logger->info(fmt::format("PLC runtime library {} loaded", bpApiFunctions->library()));
                }
                libraryMissing = false;
                then(true);
                return;
            }
            auto const notFound = loaded->result == IBPApiFunctions::LoadResult::NotFound;
            if (!libraryMissing) {
                if (notFound) {
                    // Normal on a machine without the controller's PLC
                    // runtime (a PC running the example project): said once
                    // as a warning, the loader's own words at debug.
                    logger->warning(fmt::format(
                        "PLC runtime library {} is not installed on this machine: the PLC tags stay in their error "
                        "state until it is; looked for again every {} ms",
                        bpApiFunctions->library(), RETRY_DELAY.count()));
                    logger->verbose(loaded->error);
                } else {
                    logger->error(fmt::format("PLC runtime library {} cannot be used: {}", bpApiFunctions->library(),
                                              loaded->error));
                }
                libraryMissing = true;
            } else if (notFound) {
                if (auto const note = missingLines.admit("not installed")) {
                    logger->verbose(
                        fmt::format("PLC runtime library {} still not installed{}", bpApiFunctions->library(), *note));
                }
            }
            // The tags show that nothing can be read; the filters let the
            // same error through only once.
            handleLostAllConnections();
            then(false);
        });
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

using OpenedHandle = BrimsetStudioDriver::OpenedHandle;
using OpenedHandles = BrimsetStudioDriver::OpenedHandles;
using CycleOutcome = BrimsetStudioDriver::CycleOutcome;

bool kept(OpenedHandle const& opened) {
    return opened.result == 0 && ValueConverter::SUPPORTED_DATA_TYPES.count(opened.type) != 0;
}

}  // namespace

void BrimsetStudioDriver::openVariableHandles(std::function<void(Opening)> then) {
    auto definitions = getRegisteredTagDefinitions();
    // The paths to open, by value: the call may outlive this step.
    std::vector<std::optional<std::string>> paths;
    paths.reserve(definitions.size());
    for (auto const& definition : definitions) {
        auto const path = definition.parameters.find(PATH);
        paths.push_back(path != definition.parameters.end() ? std::optional(path->second) : std::nullopt);
    }
    auto const closeKept = [](IBPApiFunctions& functions, OpenedHandles& late) {
        for (auto& entry : late.handles) {
            if (kept(entry)) functions.BPApiVarCloseHdl(&entry.handle);
        }
    };
    runtime->call<OpenedHandles>(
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
        [this, definitions = std::move(definitions), number = handlesNumber, closeKept,
         then = std::move(then)](std::optional<OpenedHandles> opened) {
            if (number != handlesNumber) {
                // Opened for handles reset since (a stop, new definitions):
                // they are nobody's.
                if (opened)
                    runtime->postCall([opened = std::move(*opened), closeKept](IBPApiFunctions& functions) {
                        auto late = opened;
                        closeKept(functions, late);
                    });
                return;
            }
            if (!opened) {
                unanswered("the opening of the handles");
                then(Opening::NotRunning);
                return;
            }
            if (!opened->plcRunning) {
                then(Opening::NotRunning);
                return;
            }
            then(recordHandles(definitions, opened->handles));
        },
        closeKept);
}

BrimsetStudioDriver::Opening BrimsetStudioDriver::recordHandles(std::vector<DriverTagDefinition> const& definitions,
                                                                std::vector<OpenedHandle> const& handles) {
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto const& definition = definitions[i];
        auto const& entry = handles[i];
        auto const path = definition.parameters.find(PATH);
        if (path == definition.parameters.end()) {
            logConnectError(fmt::format("Couldn't open handle for tag {}. Path parameter is missing", definition.id));
            continue;
        }
        if (entry.result == NOT_STARTED) {
            resetHandles();
            return Opening::NotRunning;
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
        std::lock_guard lock(writeTypesMutex);
        writeTypes[definition.id] = entry.type;
    }
    std::vector<ReadTarget> targets;
    targets.reserve(readHandles.size());
    for (auto const& entry : readHandles) targets.push_back(ReadTarget{entry.handle, entry.type});
    readTargets = std::make_shared<std::vector<ReadTarget> const>(std::move(targets));
    if (!definitions.empty() && readWriteHandles.empty()) return Opening::NoHandle;
    return Opening::Opened;
}

// The library is looked for, and the handles opened, on the library's
// thread; PollDriver takes the outcome when it comes.
bool BrimsetStudioDriver::startAsync() {
    loadLibrary([this, done = deferStartOutcome()](bool loaded) {
        if (!loaded) {
            done(false);
            return;
        }
        openVariableHandles([this, done](Opening opening) {
            switch (opening) {
                case Opening::Opened:
                    running = true;
                    connectErrorLogged = false;
                    hangLogged = false;
                    done(true);
                    return;
                case Opening::NotRunning: done(false); return;
                case Opening::NoHandle:
                    logConnectError(fmt::format("Couldn't open any variable Handle. Will try again every {} ms",
                                                RETRY_DELAY.count()));
                    connectErrorLogged = true;
                    done(false);
                    return;
            }
        });
    });
    return false;
}

void BrimsetStudioDriver::onTagDefinitionsRegistered() {
    // Definitions that come while the library is missing show the error at
    // once, not only at the next start attempt.
    if (libraryMissing) handleLostAllConnections();
    if (!running) return;
    resetHandles();
    connectErrorLogged = false;
    openVariableHandles([this](Opening opening) {
        if (opening != Opening::Opened) onAllConnectionsLost();
    });
}

// Closed behind a call that still hangs rather than not at all: the
// library keeps the handles of this process until then. Every answer of a
// call made for the handles of before is dropped from here on.
void BrimsetStudioDriver::resetHandles() {
    ++handlesNumber;
    if (!readWriteHandles.empty()) {
        auto close = [handles = readWriteHandles](IBPApiFunctions& functions) {
            for (auto handle : handles) functions.BPApiVarCloseHdl(&handle);
        };
        // The stopping thread may wait (the driver thread has ended), and
        // does, so that the handles are closed before the driver may go.
        if (onDriverThread() || runtime->busy() || !runtime->callAndWait(close)) runtime->postCall(std::move(close));
    }
    readWriteHandles.clear();
    readHandles.clear();
    readTargets = std::make_shared<std::vector<ReadTarget> const>();
    handlesToTagDefinitionIds.clear();
    tagDefinitionIdsToHandles.clear();
    handlesToDataTypes.clear();
    std::lock_guard lock(writeTypesMutex);
    writeTypes.clear();
}

std::optional<std::string> BrimsetStudioDriver::refusedWrite(DriverTagDefinition const& definition,
                                                             ::TagValue const& value, std::int32_t) const {
    if (!value.isNumber) return std::nullopt;
    std::int32_t type = 0;
    {
        std::lock_guard lock(writeTypesMutex);
        auto const found = writeTypes.find(definition.id);
        if (found == writeTypes.end()) return std::nullopt;
        type = found->second;
    }
    // Only what does not fit is the writer's to hear; a kind the variable
    // does not take is the write's own failure, with its line.
    try {
        ValueConverter::toBuffer(value, type);
    } catch (std::range_error const& error) {
        return error.what();
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

IDriver::DeviceNumber BrimsetStudioDriver::deviceNumber(DriverTagDefinition const& definition, std::int32_t) const {
    std::lock_guard lock(writeTypesMutex);
    auto const found = writeTypes.find(definition.id);
    if (found == writeTypes.end()) return DeviceNumber::Any;
    if (ValueConverter::isWholeNumberType(found->second)) return DeviceNumber::Whole;
    return ValueConverter::isFloatType(found->second) ? DeviceNumber::Single : DeviceNumber::Any;
}

void BrimsetStudioDriver::stopAsync() {
    running = false;
    readInFlight = 0;
    resetHandles();
}

void BrimsetStudioDriver::lostConnection() {
    logger->error("lost connection");
    onAllConnectionsLost();
}

// The state call and every read as one call into the library: a cycle
// costs one hand-over to its thread and back, not one per variable. A cycle
// whose call has not come back is not asked again: the next poll after its
// answer is.
void BrimsetStudioDriver::readAsync() {
    if (readInFlight != 0) return;
    auto const read = ++readsAsked;
    readInFlight = read;
    runtime->call<CycleOutcome>(
        [targets = readTargets](IBPApiFunctions& functions) {
            CycleOutcome outcome;
            outcome.plcRunning = plcState(functions) == STATE_RUNNING;
            if (!outcome.plcRunning) return outcome;
            // The library's thread only: reused by every cycle.
            static thread_local ValueConverter::Buffer buffer{};
            outcome.reads.reserve(targets->size());
            for (auto const& target : *targets) {
                auto& outcomeRead = outcome.reads.emplace_back();
                outcomeRead.result =
                    functions.BPApiVarRead(buffer.data(), target.handle, static_cast<std::int32_t>(buffer.size()));
                if (outcomeRead.result == NEW_PROJECT) break;
                if (outcomeRead.result == 0) outcomeRead.value = ValueConverter::fromBuffer(buffer, target.type);
            }
            return outcome;
        },
        [this, read, number = handlesNumber](std::optional<CycleOutcome> cycle) {
            if (read != readInFlight) return;
            readInFlight = 0;
            if (number != handlesNumber || !running) return;
            cycleAnswered(cycle);
        });
}

void BrimsetStudioDriver::cycleAnswered(std::optional<CycleOutcome> const& cycle) {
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
    // The results follow readHandles: the handles are the ones the call
    // read (the number of the handles is checked before).
    auto const count = std::min(cycle->reads.size(), readHandles.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto const& entry = readHandles[i];
        auto const& outcome = cycle->reads[i];
        if (outcome.result == NEW_PROJECT) {
            // onAllConnectionsLost empties readHandles: the loop ends here.
            lostConnection();
            return;
        }
        if (outcome.result != 0) {
            logReadError(entry.tagId,
                         fmt::format("Error reading tag {}. Error code: {:X}", entry.tagId, outcome.result));
            notifyTagUpdatedListeners(creatErrorMessage(entry.tagId));
            continue;
        }
        notifyTagValue(entry.slot, outcome.value, TagState::OK);
    }
}

bool BrimsetStudioDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) {
    // No handle is open while the library is missing or the PLC does not
    // run: the write cannot go out and the tag keeps its error state. Said
    // as such, limited like the start attempts' lines, not as an unknown id;
    // a warning, as the library's absence is (a PC without the PLC runtime
    // is no fault of the program).
    if (!running) {
        if (auto const note = missingLines.admit("write while not running")) {
            logger->warning(fmt::format("Couldn't write tag {}: {}{}", tagId,
                                        libraryMissing
                                            ? fmt::format("the PLC runtime library {} is not installed on this machine",
                                                          bpApiFunctions->library())
                                            : std::string("the PLC runtime is not running"),
                                        *note));
        }
        return false;
    }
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
    // The write goes out on the library's thread; PollDriver takes its
    // outcome when it comes back.
    runtime->call<std::uint32_t>(
        [handle, bytes = std::move(bytes)](IBPApiFunctions& functions) {
            return functions.BPApiVarWrite(handle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        },
        [this, tagId, done = deferWriteOutcome()](std::optional<std::uint32_t> result) {
            if (!result) {
                logger->error(
                    fmt::format("Error writing value to tag {}. The PLC runtime library did not answer", tagId));
            } else if (*result != 0) {
                logger->error(fmt::format("Error writing value to tag {}. Error code: {:X}", tagId, *result));
            }
            done(result && *result == 0);
        });
    return false;
}

}  // namespace OstrelIot::DriverBrimsetStudio
