#include "BrimsetStudioDriver.hpp"

#include <fmt/format.h>

namespace OstrelIot::DriverBrimsetStudio {

namespace {
constexpr char const* PATH = "Path";
constexpr std::int32_t TEXT_SIZE = 50;
}  // namespace

BrimsetStudioDriver::BrimsetStudioDriver(std::shared_ptr<IDriverLogger> logger)
    : PollDriver(std::move(logger)), bpApiFunctions(std::make_unique<BPApiFunctions>()) {}

BrimsetStudioDriver::~BrimsetStudioDriver() = default;

TagUpdatedMessage BrimsetStudioDriver::creatErrorMessage(std::string const& tagId) {
    return TagUpdatedMessage{tagId, ::TagValue(), 0, TagState::COMMUNICATION_ERROR};
}

void BrimsetStudioDriver::logConnectError(std::string const& text) {
    if (!connectErrorLogged) logger->error(text);
}

bool BrimsetStudioDriver::loadLibrary() {
    auto const result = bpApiFunctions->load();
    if (result == IBPApiFunctions::LoadResult::Loaded) {
        if (libraryMissing) logger->info(fmt::format("PLC runtime library {} loaded", bpApiFunctions->library()));
        libraryMissing = false;
        return true;
    }
    if (!libraryMissing) {
        if (result == IBPApiFunctions::LoadResult::NotFound) {
            logger->error(fmt::format("PLC runtime library {} not found", bpApiFunctions->library()));
            logger->verbose(bpApiFunctions->loadError());
        } else {
            logger->error(fmt::format("PLC runtime library {} cannot be used: {}", bpApiFunctions->library(),
                                      bpApiFunctions->loadError()));
        }
        libraryMissing = true;
    }
    // The tags show that nothing can be read; the filters let the same
    // error through only once.
    handleLostAllConnections();
    return false;
}

bool BrimsetStudioDriver::isSpsRunning() {
    std::int32_t state = STATE_RUNNING;
    std::int32_t out2 = 0, out3 = 0, out4 = 0, out5 = 0, out6 = 0;
    char errorItem[TEXT_SIZE] = {};
    char errorText[TEXT_SIZE] = {};
    bpApiFunctions->BPApiDeviceGetStateA(&state, &out2, &out3, &out4, &out5, &out6, errorItem, TEXT_SIZE, errorText,
                                         TEXT_SIZE);
    return state == STATE_RUNNING;
}

void BrimsetStudioDriver::openVariableHandle(DriverTagDefinition const& definition) {
    auto const path = definition.parameters.find(PATH);
    if (path == definition.parameters.end()) {
        logConnectError(fmt::format("Couldn't open handle for tag {}. Path parameter is missing", definition.id));
        return;
    }
    std::uint32_t handle = 0;
    auto const result = bpApiFunctions->BPApiVarOpenHdlA(path->second.c_str(), &handle);
    if (result == NOT_STARTED) {
        resetHandles();
        throw BPApiNotRunningException("SPS hasn't started yet");
    }
    if (result != 0) {
        logConnectError(fmt::format("Couldn't open handle for tag {} with path {}. Error code: {:X}", definition.id,
                                    path->second, result));
        return;
    }
    std::int32_t type = 0;
    bpApiFunctions->BPApiVarGetType(handle, &type);
    if (ValueConverter::SUPPORTED_DATA_TYPES.count(type) == 0) {
        // Nothing else would ever close it.
        bpApiFunctions->BPApiVarCloseHdl(&handle);
        logConnectError(fmt::format("Couldn't open handle for tag {} with path {}. Data Type {} is not supported",
                                    definition.id, path->second, type));
        return;
    }
    if (definition.ioType != IOType::Output) {
        readHandles.push_back(ReadEntry{handle, type, definition.id, tagSlot(definition.id)});
    }
    readWriteHandles.push_back(handle);
    handlesToDataTypes[handle] = type;
    handlesToTagDefinitionIds[handle] = definition.id;
    tagDefinitionIdsToHandles[definition.id] = handle;
}

void BrimsetStudioDriver::openVariableHandles() {
    if (!isSpsRunning()) throw BPApiNotRunningException("SPS hasn't started yet");
    auto const definitions = getRegisteredTagDefinitions();
    for (auto const& definition : definitions) openVariableHandle(definition);
    if (!definitions.empty() && readWriteHandles.empty()) throw BPApiNoHandleOpenException();
}

bool BrimsetStudioDriver::startAsync() {
    if (!loadLibrary()) return false;
    try {
        openVariableHandles();
        running = true;
        connectErrorLogged = false;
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

void BrimsetStudioDriver::resetHandles() {
    for (auto handle : readWriteHandles) bpApiFunctions->BPApiVarCloseHdl(&handle);
    readWriteHandles.clear();
    readHandles.clear();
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

void BrimsetStudioDriver::readAsync() {
    if (!isSpsRunning()) {
        lostConnection();
        return;
    }
    try {
        // onAllConnectionsLost empties the list: the loop ends by the throw.
        for (auto const& entry : readHandles) readVariable(entry);
    } catch (BPApiNotRunningException const&) {
        lostConnection();
    }
}

void BrimsetStudioDriver::readVariable(ReadEntry const& entry) {
    auto const result =
        bpApiFunctions->BPApiVarRead(readBuffer.data(), entry.handle, static_cast<std::int32_t>(readBuffer.size()));
    if (result == NEW_PROJECT) throw BPApiNotRunningException("SPS has been restarted. New project loaded");
    if (result != 0) {
        logReadError(entry.tagId, fmt::format("Error reading tag {}. Error code: {:X}", entry.tagId, result));
        notifyTagUpdatedListeners(creatErrorMessage(entry.tagId));
        return;
    }
    notifyTagValue(entry.slot, ValueConverter::fromBuffer(readBuffer, entry.type), TagState::OK);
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
    auto const result = bpApiFunctions->BPApiVarWrite(handle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    if (result == 0) return true;
    logger->error(fmt::format("Error writing value to tag {}. Error code: {:X}", tagId, result));
    return false;
}

}  // namespace OstrelIot::DriverBrimsetStudio
