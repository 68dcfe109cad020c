/* The PLC runtime library's calls as the studio driver makes them. The
 * library ships with the controller's runtime, not with this program: the
 * driver looks it up by name when it starts. The tests' simulated PLC
 * (testing/bpapi) implements the same calls. */
#ifndef OSTREL_BPAPI_H
#define OSTREL_BPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t BPApiDeviceGetStateA(int32_t* state, int32_t* out2, int32_t* out3, int32_t* out4, int32_t* out5, int32_t* out6,
                              char* errorItem, int32_t errorItemSize, char* errorText, int32_t errorTextSize);
uint32_t BPApiVarOpenHdlA(char const* path, uint32_t* handle);
uint32_t BPApiVarGetType(uint32_t handle, int32_t* type);
uint32_t BPApiVarRead(void* buffer, uint32_t handle, int32_t size);
uint32_t BPApiVarWrite(uint32_t handle, void const* bytes, int32_t length);
uint32_t BPApiVarCloseHdl(uint32_t* handle);

#ifdef __cplusplus
}
#endif

#endif
