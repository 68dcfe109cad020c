#pragma once

#include "ostrel/core/TagEnums.hpp"
#include "ostrel/driver/DriverEnums.hpp"

#include <cstdint>

// The bridge converts the drivers' status, kind and direction codes to the
// tag model's by number (static_cast), so both sides must keep the numbers
// in step; a code added or renumbered on one side only stops the build here.
#define OSTREL_SAME_NUMBER(Enum, Name)                                                                         \
    static_assert(static_cast<std::int32_t>(::Enum::Name) == static_cast<std::int32_t>(OstrelIot::Enum::Name), \
                  #Enum "::" #Name " has another number on the driver side than in the tag model")

OSTREL_SAME_NUMBER(TagState, OK);
OSTREL_SAME_NUMBER(TagState, DRIVER_BUSY);
OSTREL_SAME_NUMBER(TagState, NOT_REGISTERED);
OSTREL_SAME_NUMBER(TagState, COMMUNICATION_ERROR);
OSTREL_SAME_NUMBER(TagState, MEMMORY_ERROR);
OSTREL_SAME_NUMBER(TagState, INIT_ERROR);
OSTREL_SAME_NUMBER(TagState, INTERNAL_ERROR);
OSTREL_SAME_NUMBER(TagState, EXTERNAL_ERROR_1);
OSTREL_SAME_NUMBER(TagState, EXTERNAL_ERROR_2);
OSTREL_SAME_NUMBER(TagState, EXTERNAL_ERROR_3);
OSTREL_SAME_NUMBER(TagState, EXTERNAL_ERROR_4);
OSTREL_SAME_NUMBER(TagState, EXTERNAL_ERROR_5);
OSTREL_SAME_NUMBER(TagState, JOB_ABORTED);
OSTREL_SAME_NUMBER(TagState, DRIVER_LOAD_ERROR_TESTDRIVER_ACTIVE);
OSTREL_SAME_NUMBER(TagState, DRIVER_NOT_LOADED);
OSTREL_SAME_NUMBER(TagState, VALUE_IS_NOT_A_NUMBER);
OSTREL_SAME_NUMBER(TagState, UNKNOWN_TAG);
OSTREL_SAME_NUMBER(TagState, TAG_FIELD_ERROR_OVERFLOW_OR_WRONG_SIZE);
OSTREL_SAME_NUMBER(TagState, COUSTOM_ERROR_TEXT);
OSTREL_SAME_NUMBER(TagType, Boolean);
OSTREL_SAME_NUMBER(TagType, Numeric);
OSTREL_SAME_NUMBER(TagType, String);
OSTREL_SAME_NUMBER(IOType, Output);
OSTREL_SAME_NUMBER(IOType, Input);
OSTREL_SAME_NUMBER(IOType, BiDir);
OSTREL_SAME_NUMBER(IOType, Merker);

#undef OSTREL_SAME_NUMBER
