#include "BPApi.h"
#include "IBPApiFunctions.hpp"

namespace OstrelIot::DriverBrimsetStudio {

std::uint32_t BPApiFunctions::BPApiVarWrite(std::uint32_t handle, void const* bytes, std::int32_t length) {
    return ::BPApiVarWrite(handle, bytes, length);
}
std::uint32_t BPApiFunctions::BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) {
    return ::BPApiVarRead(buffer, handle, size);
}
std::uint32_t BPApiFunctions::BPApiVarGetType(std::uint32_t handle, std::int32_t* type) {
    return ::BPApiVarGetType(handle, type);
}
std::uint32_t BPApiFunctions::BPApiVarOpenHdlA(char const* path, std::uint32_t* handle) {
    return ::BPApiVarOpenHdlA(path, handle);
}
std::uint32_t BPApiFunctions::BPApiVarCloseHdl(std::uint32_t* handle) { return ::BPApiVarCloseHdl(handle); }
std::uint32_t BPApiFunctions::BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3,
                                                   std::int32_t* out4, std::int32_t* out5, std::int32_t* out6,
                                                   char* errorItem, std::int32_t errorItemSize, char* errorText,
                                                   std::int32_t errorTextSize) {
    return ::BPApiDeviceGetStateA(state, out2, out3, out4, out5, out6, errorItem, errorItemSize, errorText,
                                  errorTextSize);
}

}  // namespace OstrelIot::DriverBrimsetStudio
