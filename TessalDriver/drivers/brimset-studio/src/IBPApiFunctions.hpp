#pragma once

#include "BPApi.h"

#include <cstdint>
#include <string>

namespace OstrelIot::DriverBrimsetStudio {

// Every call of the driver into the PLC runtime library, so that the
// driver's logic can be exercised without the library.
class IBPApiFunctions {
public:
    virtual ~IBPApiFunctions() = default;
    virtual std::uint32_t BPApiVarWrite(std::uint32_t handle, void const* bytes, std::int32_t length) = 0;
    virtual std::uint32_t BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) = 0;
    virtual std::uint32_t BPApiVarGetType(std::uint32_t handle, std::int32_t* type) = 0;
    virtual std::uint32_t BPApiVarOpenHdlA(char const* path, std::uint32_t* handle) = 0;
    virtual std::uint32_t BPApiVarCloseHdl(std::uint32_t* handle) = 0;
    virtual std::uint32_t BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3,
                                               std::int32_t* out4, std::int32_t* out5, std::int32_t* out6,
                                               char* errorItem, std::int32_t errorItemSize, char* errorText,
                                               std::int32_t errorTextSize) = 0;
    enum class LoadResult { Loaded, NotFound, CallMissing };

    // Makes the calls usable; none of them may be made before it answered
    // Loaded. Cheap to ask again once it has.
    virtual LoadResult load() = 0;
    // The library as named to the loader, for the driver's log lines.
    virtual std::string const& library() const = 0;
    // Why the last load failed, in the loader's words.
    virtual std::string const& loadError() const = 0;
};

// The calls into libBPApi.so.2. The library ships with the controller's PLC
// runtime, not with this program, so it is not linked: load() looks it up
// through the system's loader (its search path, LD_LIBRARY_PATH included)
// or opens the path it was given, and finds each call by its name.
class BPApiFunctions : public IBPApiFunctions {
public:
    static constexpr char const* LIBRARY = "libBPApi.so.2";

    explicit BPApiFunctions(std::string library = LIBRARY);
    ~BPApiFunctions() override;
    BPApiFunctions(BPApiFunctions const&) = delete;
    BPApiFunctions& operator=(BPApiFunctions const&) = delete;

    std::uint32_t BPApiVarWrite(std::uint32_t handle, void const* bytes, std::int32_t length) override;
    std::uint32_t BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) override;
    std::uint32_t BPApiVarGetType(std::uint32_t handle, std::int32_t* type) override;
    std::uint32_t BPApiVarOpenHdlA(char const* path, std::uint32_t* handle) override;
    std::uint32_t BPApiVarCloseHdl(std::uint32_t* handle) override;
    std::uint32_t BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3, std::int32_t* out4,
                                       std::int32_t* out5, std::int32_t* out6, char* errorItem,
                                       std::int32_t errorItemSize, char* errorText,
                                       std::int32_t errorTextSize) override;
    LoadResult load() override;
    std::string const& library() const override { return name; }
    std::string const& loadError() const override { return error; }

private:
    std::string name;
    std::string error;
    void* opened = nullptr;
    decltype(&::BPApiVarWrite) varWrite = nullptr;
    decltype(&::BPApiVarRead) varRead = nullptr;
    decltype(&::BPApiVarGetType) varGetType = nullptr;
    decltype(&::BPApiVarOpenHdlA) varOpenHdlA = nullptr;
    decltype(&::BPApiVarCloseHdl) varCloseHdl = nullptr;
    decltype(&::BPApiDeviceGetStateA) deviceGetStateA = nullptr;
};

}  // namespace OstrelIot::DriverBrimsetStudio
