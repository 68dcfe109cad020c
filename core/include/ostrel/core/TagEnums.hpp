#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace OstrelIot {

enum class TagType : std::int32_t { Boolean = 1, Numeric = 2, String = 3 };

enum class IOType : std::int32_t { Output = 1, Input = 2, BiDir = 3, Merker = 4 };

// Publishing of a tag to the cloud connector.
enum class PublishType : std::int32_t { None = 0, Change = 1, Interval = 2 };

// The kind of client a tag is published to; readers treat 0 as "any client".
enum class ClientType : std::int32_t { Cloud = 1 };

// The kind of a single tag definition change.
enum class TagDefinitionUpdateType : std::int32_t { Created = 0, Updated = 1, Removed = 2 };

// Status of one value element. The driver framework also stores 2 and 3 (value
// below or above the numeric range), which have no name of their own.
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

// JSON texts. The first row of each table is the fallback in both directions:
// a value outside the table is written as the first text, and an unknown text
// (or a JSON value that is no text) reads as the first row's value. Stored
// files rely on this row order.
NLOHMANN_JSON_SERIALIZE_ENUM(TagType, {
                                          {TagType::Numeric, "Numeric"},
                                          {TagType::String, "String"},
                                          {TagType::Boolean, "Boolean"},
                                      })

NLOHMANN_JSON_SERIALIZE_ENUM(IOType, {
                                         {IOType::Merker, "Merker"},
                                         {IOType::Input, "Input"},
                                         {IOType::Output, "Output"},
                                         {IOType::BiDir, "BiDir"},
                                     })

NLOHMANN_JSON_SERIALIZE_ENUM(PublishType, {
                                              {PublishType::None, "None"},
                                              {PublishType::Change, "Change"},
                                              {PublishType::Interval, "Interval"},
                                          })

NLOHMANN_JSON_SERIALIZE_ENUM(TagState,
                             {
                                 {TagState::OK, "OK"},
                                 {TagState::DRIVER_BUSY, "DRIVER_BUSY"},
                                 {TagState::NOT_REGISTERED, "NOT_REGISTERED"},
                                 {TagState::COMMUNICATION_ERROR, "COMMUNICATION_ERROR"},
                                 {TagState::MEMMORY_ERROR, "MEMMORY_ERROR"},
                                 {TagState::INIT_ERROR, "INIT_ERROR"},
                                 {TagState::INTERNAL_ERROR, "INTERNAL_ERROR"},
                                 {TagState::EXTERNAL_ERROR_1, "EXTERNAL_ERROR_1"},
                                 {TagState::EXTERNAL_ERROR_2, "EXTERNAL_ERROR_2"},
                                 {TagState::EXTERNAL_ERROR_3, "EXTERNAL_ERROR_3"},
                                 {TagState::EXTERNAL_ERROR_4, "EXTERNAL_ERROR_4"},
                                 {TagState::EXTERNAL_ERROR_5, "EXTERNAL_ERROR_5"},
                                 {TagState::JOB_ABORTED, "JOB_ABORTED"},
                                 {TagState::DRIVER_LOAD_ERROR_TESTDRIVER_ACTIVE, "DRIVER_LOAD_ERROR_TESTDRIVER_ACTIVE"},
                                 {TagState::DRIVER_NOT_LOADED, "DRIVER_NOT_LOADED"},
                                 {TagState::VALUE_IS_NOT_A_NUMBER, "VALUE_IS_NOT_A_NUMBER"},
                                 {TagState::UNKNOWN_TAG, "UNKNOWN_TAG"},
                                 {TagState::TAG_FIELD_ERROR_OVERFLOW_OR_WRONG_SIZE,
                                  "TAG_FIELD_ERROR_OVERFLOW_OR_WRONG_SIZE"},
                                 {TagState::COUSTOM_ERROR_TEXT, "COUSTOM_ERROR_TEXT"},
                             })

}  // namespace OstrelIot
