#pragma once

// The tag editor's route bodies for its fuzz target: which reader a body
// goes to (the first byte of a fuzz input, modulo their number).

namespace OstrelIot::TagEditorWebserver::Fuzzing {

enum EditorBody : unsigned {
    TAG_WRITE = 0,          // "/tags/<id>" PUT
    TAG_DEFINITIONS = 1,    // definition create (one or a list) and update
    LOGGER_DEFINITION = 2,  // logger definition create and update
    CERTIFICATE = 3,        // a trusted server certificate of a driver
    DRIVER_CONFIG = 4,      // a driver's connections
    EDITOR_BODY_COUNT = 5,
};

}  // namespace OstrelIot::TagEditorWebserver::Fuzzing
