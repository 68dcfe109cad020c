// The PLC runtime library of the tests: a simulated PLC with a variable
// table by path, each variable a type code and 256 little-endian bytes.
// Handles name a variable within one project; loading a new project voids
// them all.
#include "BPApi.h"
#include "BPApiSimulation.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t VALUE_SIZE = 256;

// One entry of the variable table. Replacing the value through BPApiSimSetVariable leaves the read
// error and the write record as they were.
struct Variable {
    int32_t type = 0;
    std::array<unsigned char, VALUE_SIZE> bytes{};
    uint32_t readError = 0;
    // Tells a write of no bytes from no write at all: BPApiSimLastWrite answers 0 for the first
    // and -1 for the second.
    bool written = false;
    std::vector<unsigned char> lastWrite;
};

struct OpenHandle {
    std::string path;
    // The value of Plc::project when the handle was opened; the handle is void once the two
    // differ.
    uint64_t project = 0;
};

// All of the simulation's state. Every function below takes the mutex before touching it.
struct Plc {
    std::mutex mutex;
    // While set, every call of the runtime's waits: a runtime that hangs.
    bool held = false;
    std::condition_variable released;
    int32_t state = BPAPI_STATE_RUNNING;
    uint64_t project = 0;
    // BPApiSimReset does not set this back, so a handle from before a reset is not taken for one
    // opened after it.
    uint32_t nextHandle = 1;
    std::map<std::string, Variable> variables;
    std::unordered_map<uint32_t, OpenHandle> handles;
};

// Never destroyed, as a loaded library's state is not torn down at exit:
// the driver leaves a call that hangs here on a thread of its own, and that
// call may still run while the program ends.
Plc& plc() {
    static Plc* const instance = new Plc;
    return *instance;
}

// The lock of a runtime call, taken once the runtime answers again.
std::unique_lock<std::mutex> answering(Plc& p) {
    std::unique_lock lock(p.mutex);
    // Waiting gives the mutex up, so the BPApiSim functions, which lock it directly, still work
    // while runtime calls hang. Without that, nobody could end the hold.
    p.released.wait(lock, [&] { return !p.held; });
    return lock;
}

}  // namespace

extern "C" {

uint32_t BPApiDeviceGetStateA(int32_t* state, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, char* errorItem,
                              int32_t errorItemSize, char* errorText, int32_t errorTextSize) {
    auto& p = plc();
    auto const lock = answering(p);
    if (state != nullptr) *state = p.state;
    // The error texts become empty strings, if there is room for the terminator; the unnamed
    // outputs are left untouched.
    if (errorItem != nullptr && errorItemSize > 0) errorItem[0] = '\0';
    if (errorText != nullptr && errorTextSize > 0) errorText[0] = '\0';
    return 0;
}

uint32_t BPApiVarOpenHdlA(char const* path, uint32_t* handle) {
    auto& p = plc();
    auto const lock = answering(p);
    if (p.state != BPAPI_STATE_RUNNING) return BPAPI_NOT_STARTED;
    // The null tests must come first, because count() builds a std::string from path.
    if (path == nullptr || handle == nullptr || p.variables.count(path) == 0) return BPAPI_UNKNOWN_VARIABLE;
    *handle = p.nextHandle++;
    p.handles[*handle] = OpenHandle{path, p.project};
    return 0;
}

uint32_t BPApiVarGetType(uint32_t handle, int32_t* type) {
    auto& p = plc();
    auto const lock = answering(p);
    auto const found = p.handles.find(handle);
    if (found == p.handles.end() || type == nullptr) return BPAPI_UNKNOWN_VARIABLE;
    *type = p.variables[found->second.path].type;
    return 0;
}

uint32_t BPApiVarRead(void* buffer, uint32_t handle, int32_t size) {
    auto& p = plc();
    auto const lock = answering(p);
    auto const found = p.handles.find(handle);
    if (found == p.handles.end()) return BPAPI_UNKNOWN_VARIABLE;
    // A handle opened in project 0 fails here once BPApiSimLoadNewProject has made it 1. A PLC
    // that isn't running gives the same answer.
    if (found->second.project != p.project || p.state != BPAPI_STATE_RUNNING) return BPAPI_NEW_PROJECT;
    auto const& variable = p.variables[found->second.path];
    // Comes after the handle checks, so a void handle answers BPAPI_NEW_PROJECT even when a read
    // error is set.
    if (variable.readError != 0) return variable.readError;
    std::memcpy(buffer, variable.bytes.data(), std::min<std::size_t>(VALUE_SIZE, static_cast<std::size_t>(size)));
    return 0;
}

uint32_t BPApiVarWrite(uint32_t handle, void const* bytes, int32_t length) {
    auto& p = plc();
    auto const lock = answering(p);
    auto const found = p.handles.find(handle);
    if (found == p.handles.end()) return BPAPI_UNKNOWN_VARIABLE;
    if (found->second.project != p.project || p.state != BPAPI_STATE_RUNNING) return BPAPI_NEW_PROJECT;
    auto& variable = p.variables[found->second.path];
    // A negative length counts as 0 and one of 300 as 256.
    auto const count = std::min<std::size_t>(VALUE_SIZE, static_cast<std::size_t>(std::max(length, 0)));
    auto const* data = static_cast<unsigned char const*>(bytes);
    variable.lastWrite.assign(data, data + count);
    variable.written = true;
    // Overwrites only the front: after a write of 4 bytes, bytes 4 to 255 keep their old values,
    // while lastWrite holds just the 4.
    std::copy(data, data + count, variable.bytes.begin());
    return 0;
}

uint32_t BPApiVarCloseHdl(uint32_t* handle) {
    auto& p = plc();
    auto const lock = answering(p);
    // Closing a handle twice answers BPAPI_UNKNOWN_VARIABLE the second time. The project isn't
    // compared, so void handles can still be closed.
    if (handle == nullptr || p.handles.erase(*handle) == 0) return BPAPI_UNKNOWN_VARIABLE;
    return 0;
}

void BPApiSimReset(void) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    p.state = BPAPI_STATE_RUNNING;
    p.variables.clear();
    p.handles.clear();
    ++p.project;
    // Calls that were held go on after the reset and find the emptied tables.
    p.held = false;
    p.released.notify_all();
}

void BPApiSimSetState(int32_t state) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    p.state = state;
}

void BPApiSimSetVariable(char const* path, int32_t type, void const* bytes, int32_t length) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    auto& variable = p.variables[path];
    variable.type = type;
    // Clears the old value first, so a shorter new one is followed by zeros and not by leftovers.
    variable.bytes.fill(0);
    auto const count = std::min<std::size_t>(VALUE_SIZE, static_cast<std::size_t>(std::max(length, 0)));
    if (bytes != nullptr) std::memcpy(variable.bytes.data(), bytes, count);
}

int32_t BPApiSimGetVariable(char const* path, void* buffer) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    auto const found = p.variables.find(path);
    if (found == p.variables.end()) return 0;
    std::memcpy(buffer, found->second.bytes.data(), VALUE_SIZE);
    return 1;
}

void BPApiSimSetReadError(char const* path, uint32_t code) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    // An unknown path gets an entry here, with type 0 and zero bytes, and can then be opened.
    p.variables[path].readError = code;
}

void BPApiSimLoadNewProject(void) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    // The variables stay, and so do the handles, which BPApiSimOpenHandles counts until they are
    // closed.
    ++p.project;
}

int32_t BPApiSimLastWrite(char const* path, void* buffer, int32_t size) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    auto const found = p.variables.find(path);
    if (found == p.variables.end() || !found->second.written) return -1;
    auto const& written = found->second.lastWrite;
    std::memcpy(buffer, written.data(), std::min<std::size_t>(written.size(), static_cast<std::size_t>(size)));
    // The full count, even if less was copied: after a write of 8 bytes, a size of 4 copies 4 and
    // returns 8.
    return static_cast<int32_t>(written.size());
}

int32_t BPApiSimOpenHandles(void) {
    auto& p = plc();
    std::lock_guard lock(p.mutex);
    return static_cast<int32_t>(p.handles.size());
}

void BPApiSimHoldCalls(int32_t hold) {
    auto& p = plc();
    {
        std::lock_guard lock(p.mutex);
        p.held = hold != 0;
    }
    // Notified after the lock is released, so woken calls needn't wait for it again. With a
    // non-zero hold they find held set and go back to sleep.
    p.released.notify_all();
}

}  // extern "C"
