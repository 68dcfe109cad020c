#pragma once

#include <cstdint>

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
};

// The calls into libBPApi.so.2.
class BPApiFunctions : public IBPApiFunctions {
public:
    std::uint32_t BPApiVarWrite(std::uint32_t handle, void const* bytes, std::int32_t length) override;
    std::uint32_t BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) override;
    std::uint32_t BPApiVarGetType(std::uint32_t handle, std::int32_t* type) override;
    std::uint32_t BPApiVarOpenHdlA(char const* path, std::uint32_t* handle) override;
    std::uint32_t BPApiVarCloseHdl(std::uint32_t* handle) override;
    std::uint32_t BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3,
                                       std::int32_t* out4, std::int32_t* out5, std::int32_t* out6, char* errorItem,
                                       std::int32_t errorItemSize, char* errorText,
                                       std::int32_t errorTextSize) override;
};

}  // namespace OstrelIot::DriverBrimsetStudio
