#pragma once

// The project files whose readers the project-files fuzz target runs: the
// first byte of an input (modulo their number) picks the file.

namespace OstrelIot::Fuzzing {

enum ProjectFile : unsigned {
    TAGS = 0,             // "Tags.json"
    TAGS_RUNTIME = 1,     // "TagsRuntime.json"
    MESSAGES = 2,         // "Messages.json" (alerts, in both forms)
    LANGUAGES = 3,        // "LanguageConfig.json"
    LOGGERS = 4,          // "DataLoggerConfig.json"
    LOGGERS_RUNTIME = 5,  // "DataLoggerConfigRuntime.json"
    USERS = 6,            // "UserManagementConfig.json"
    RECORD_TABLES = 7,    // "DataManagementConfig.json"
    RECORD_VIEWS = 8,     // "DataViewConfig.json"
    SCRIPT_TASKS = 9,     // "scripter/configuration.json"
    PROJECT_FILE_COUNT = 10,
};

}  // namespace OstrelIot::Fuzzing
