/*
 * Binds the PLC runtime's calls at run time and forwards to them. load() opens the library, looks
 * up six symbols and keeps their addresses in the members that the forwarding methods call
 * through. Result codes pass back unchanged, so judging them is left to the caller.
 */
#include "IBPApiFunctions.hpp"

#include <dlfcn.h>

namespace OstrelIot::DriverBrimsetStudio {

namespace {

// The target's own pointer type drives the cast, so one lookup serves every signature; on failure
// the target keeps its old value.
template <class Function>
bool find(void* library, char const* symbol, Function& function, std::string& error) {
    ::dlerror();
    void* const address = ::dlsym(library, symbol);
    if (address == nullptr) {
        char const* reason = ::dlerror();
        // dlerror() returns null when the symbol exists but its address is null, hence the
        // fallback text.
        error = reason != nullptr ? reason : std::string(symbol) + " is missing";
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

BPApiFunctions::BPApiFunctions(std::string library) : name(std::move(library)) {}

// The library stays in the process (RTLD_NODELETE): the runtime's library
// keeps state of its own, and the next start of the driver finds it again.
BPApiFunctions::~BPApiFunctions() {
    if (opened != nullptr) ::dlclose(opened);
}

IBPApiFunctions::LoadResult BPApiFunctions::load() {
    if (opened != nullptr) return LoadResult::Loaded;
    // RTLD_NOW resolves the library's undefined functions here, so an unmet dependency shows as
    // NotFound with the loader's reason instead of failing in a later call.
    void* const library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        char const* reason = ::dlerror();
        error = reason != nullptr ? reason : name + " not found";
        return LoadResult::NotFound;
    }
    // The chain stops at the first missing symbol, so error names that one. Pointers found before
    // it stay set, but opened stays null and the next load() looks up all six again.
    if (!find(library, "BPApiVarWrite", varWrite, error) || !find(library, "BPApiVarRead", varRead, error) ||
        !find(library, "BPApiVarGetType", varGetType, error) ||
        !find(library, "BPApiVarOpenHdlA", varOpenHdlA, error) ||
        !find(library, "BPApiVarCloseHdl", varCloseHdl, error) ||
        !find(library, "BPApiDeviceGetStateA", deviceGetStateA, error)) {
        ::dlclose(library);
        return LoadResult::CallMissing;
    }
    error.clear();
    opened = library;
    return LoadResult::Loaded;
}

// No check for null here: before a successful load() this would jump through a null pointer.
std::uint32_t BPApiFunctions::BPApiVarWrite(std::uint32_t handle, void const* bytes, std::int32_t length) {
    return varWrite(handle, bytes, length);
}
std::uint32_t BPApiFunctions::BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) {
    return varRead(buffer, handle, size);
}
std::uint32_t BPApiFunctions::BPApiVarGetType(std::uint32_t handle, std::int32_t* type) {
    return varGetType(handle, type);
}
std::uint32_t BPApiFunctions::BPApiVarOpenHdlA(char const* path, std::uint32_t* handle) {
    return varOpenHdlA(path, handle);
}
std::uint32_t BPApiFunctions::BPApiVarCloseHdl(std::uint32_t* handle) { return varCloseHdl(handle); }
std::uint32_t BPApiFunctions::BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3,
                                                   std::int32_t* out4, std::int32_t* out5, std::int32_t* out6,
                                                   char* errorItem, std::int32_t errorItemSize, char* errorText,
                                                   std::int32_t errorTextSize) {
    return deviceGetStateA(state, out2, out3, out4, out5, out6, errorItem, errorItemSize, errorText, errorTextSize);
}

}  // namespace OstrelIot::DriverBrimsetStudio
