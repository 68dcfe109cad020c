/* Control of the tests' simulated PLC, for tests and benchmarks only: the
 * controller's library has none of these. */
#ifndef OSTREL_BPAPI_SIMULATION_H
#define OSTREL_BPAPI_SIMULATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BPAPI_STATE_RUNNING 300
#define BPAPI_NOT_STARTED 0x81000003u
#define BPAPI_NEW_PROJECT 0x81000008u
#define BPAPI_UNKNOWN_VARIABLE 0x81000004u

/* Forgets every variable and handle; the PLC runs and answers. */
void BPApiSimReset(void);
/* The state the state call reports; anything but 300 means not running,
 * and opening a handle then answers BPAPI_NOT_STARTED. */
void BPApiSimSetState(int32_t state);
/* Adds or replaces a variable: its type code and value bytes (at most 256). */
void BPApiSimSetVariable(char const* path, int32_t type, void const* bytes, int32_t length);
/* The variable's current 256 bytes into buffer; 0 when it does not exist. */
int32_t BPApiSimGetVariable(char const* path, void* buffer);
/* Makes every read of this variable answer code (0 ends the error). */
void BPApiSimSetReadError(char const* path, uint32_t code);
/* A new project: every open handle becomes void, its reads answer
 * BPAPI_NEW_PROJECT. */
void BPApiSimLoadNewProject(void);
/* The bytes of the last write to the variable and their count; -1 when it
 * was never written. */
int32_t BPApiSimLastWrite(char const* path, void* buffer, int32_t size);
/* Non-zero: every call of the runtime waits, as in a runtime that hangs,
 * until called again with 0. */
void BPApiSimHoldCalls(int32_t hold);
/* Number of handles open now. */
int32_t BPApiSimOpenHandles(void);

#ifdef __cplusplus
}
#endif

#endif
