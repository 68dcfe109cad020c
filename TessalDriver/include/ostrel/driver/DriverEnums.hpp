#pragma once

#include <cstdint>

// The status, kind and direction codes as drivers see them. They carry the
// numbers of the tag model's own enumerations, so the bridge converts by
// number, but drivers do not depend on the tag model.

enum class TagState : std::int32_t {
    OK = 1,
    DRIVER_BUSY = 0,
    NOT_REGISTERED = -1,
    COMMUNICATION_ERROR = -2,
    MEMMORY_ERROR = -3,
    INIT_ERROR = -4,
    INTERNAL_ERROR = -5,
    EXTERNAL_ERROR_1 = -6,
    EXTERNAL_ERROR_2 = -7,
    EXTERNAL_ERROR_3 = -8,
    EXTERNAL_ERROR_4 = -9,
    EXTERNAL_ERROR_5 = -10,
    JOB_ABORTED = -11,
    DRIVER_LOAD_ERROR_TESTDRIVER_ACTIVE = -12,
    DRIVER_NOT_LOADED = -13,
    VALUE_IS_NOT_A_NUMBER = -14,
    UNKNOWN_TAG = -15,
    TAG_FIELD_ERROR_OVERFLOW_OR_WRONG_SIZE = -16,
    COUSTOM_ERROR_TEXT = -100,
};

enum class TagType : std::int32_t { Boolean = 1, Numeric = 2, String = 3 };

// Input tags are read-only, Output tags write-only (never read back).
enum class IOType : std::int32_t { Output = 1, Input = 2, BiDir = 3, Merker = 4 };
