#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/UserDefinition.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

namespace OstrelIot {

// What a definition from the tag editor or a project file may ask of the
// process. Every element of a tag is held by the tag cache, by each
// session that shows it and by its driver, so an array size of four
// thousand million would take the process down, and a logger that scans
// every 0 ms spins a core.
struct DefinitionBounds {
    // Elements of one tag.
    static constexpr std::uint32_t MAX_ARRAY_SIZE = 65'536;
    // Elements of all tags together: the default of the tag definition
    // store's setting "maxTagElements".
    static constexpr std::uint64_t DEFAULT_MAX_TAG_ELEMENTS = 1'000'000;
    // Characters of a text tag ("maxLength"). The drivers take it as the
    // tag's size and hold a buffer of it per tag, so it has the element
    // bound of an array. A text that long still travels in every request
    // and message of the web servers: at four bytes a character it takes
    // 256 KiB, escaped at six bytes a byte 384 KiB, far within their 16 MiB
    // body limit; what the writes and the tag cache hold of such texts is
    // bounded in bytes (WriteOrderBounds).
    static constexpr std::uint32_t MAX_TEXT_LENGTH = MAX_ARRAY_SIZE;
    // Scan period of a logger, in milliseconds: 10 ms to 24 h.
    static constexpr std::uint64_t MIN_SCAN_RATE_MS = 10;
    static constexpr std::uint64_t MAX_SCAN_RATE_MS = 24ull * 60 * 60 * 1000;
    // Days after which a logger's values are deleted: 100 years.
    static constexpr std::uint32_t MAX_DELETE_INTERVAL_DAYS = 36'525;

    // Bytes of a tag definition's texts. The tag cache, the scripts' scopes,
    // the operator servers and the drivers each hold the names and ids, and
    // the store writes them all to "TagsRuntime.json" with every change, so
    // a name of a few hundred KB costs megabytes once the process has it.
    // Far above what a project uses: the example's longest name has 29
    // bytes, its longest parameter 27; an OPC UA string node id may have
    // 4,096.
    static constexpr std::size_t MAX_TAG_ID_BYTES = 256;
    static constexpr std::size_t MAX_TAG_NAME_BYTES = 1024;
    static constexpr std::size_t MAX_DRIVER_NAME_BYTES = 256;
    static constexpr std::size_t MAX_ADDITIONAL_DRIVER_VALUE_BYTES = 4096;
    // "driverParameters": a project file gives five at most.
    static constexpr std::size_t MAX_DRIVER_PARAMETERS = 32;
    static constexpr std::size_t MAX_DRIVER_PARAMETER_NAME_BYTES = 256;
    static constexpr std::size_t MAX_DRIVER_PARAMETER_VALUE_BYTES = 4096;
    // What a parameter holds beside its name's and value's characters: its
    // entry of two strings. Counted with its texts, so that many parameters
    // of short texts (32 a tag, of no characters) still count as the heap
    // holds them.
    static constexpr std::size_t DRIVER_PARAMETER_ENTRY_BYTES = sizeof(std::pair<std::string, std::string>);
    // The texts above of all tags together (textBytes); a plant of 10,000
    // tags holds about 1 MiB of them.
    static constexpr std::uint64_t MAX_ALL_TEXT_BYTES = 16 * 1024 * 1024;

    // A logger definition's texts: the data logger holds them, announces
    // every definition with each change and writes them all to
    // "DataLoggerConfigRuntime.json". Its id: the tag editor gives a
    // 36-character UUID, a project its own "guid".
    static constexpr std::size_t MAX_LOGGER_ID_BYTES = 256;
    // The elements it logs, its manual tag and its charge name tag, each
    // named "<tag id>_<element index>": a tag id and the ten digits of a
    // 32-bit index at most. The tag need not exist yet.
    static constexpr std::size_t MAX_ELEMENT_ID_BYTES = MAX_TAG_ID_BYTES + 1 + 10;
    // The texts above of all running loggers together (textBytes): 200,000
    // elements of ids of 40 bytes; the example's loggers hold 200 bytes.
    static constexpr std::uint64_t MAX_ALL_LOGGER_TEXT_BYTES = 8 * 1024 * 1024;
    // Running loggers together: besides its texts a logger costs the data
    // logger about 1 KiB (its definition, writer and scan timer, its
    // entries), and a logger without elements would count no more than its
    // id. A plant runs tens.
    static constexpr std::size_t MAX_LOGGERS = 4096;

    // A driver's connections (its devices or peers), and the parameters of
    // one: each connection costs its driver about a KiB besides its texts,
    // a socket and a timer of its own, and a log line at each failure. A
    // plant's driver talks to tens of devices; the example's drivers have
    // one connection of a few parameters.
    static constexpr std::size_t MAX_DRIVER_CONNECTIONS = 256;
    static constexpr std::size_t MAX_CONNECTION_PARAMETERS = 256;
    // A driver's settings together (its own parameters and those of all its
    // connections), as settingsBytes counts them: the driver, the host and
    // the files hold them several times over, and keep them at every start.
    // A connection's parameters take a few hundred bytes.
    static constexpr std::uint64_t MAX_DRIVER_SETTINGS_BYTES = 1024 * 1024;
    // The bytes of settings: each parameter's name and text value, and its
    // entry in the map as the heap holds it.
    static std::uint64_t settingsBytes(ConfigurationMap const& settings);

    // A user record as an operator's screen sends it: user management keeps
    // every user in memory and writes them all, synced, with every change,
    // so a user may cost a few KiB and the table a few MiB, never more.
    // Names and full names in characters (UTF-8 code points; a character
    // takes up to four bytes), the description in bytes, every other text
    // (password, e-mail, phone numbers, language, ident code, each group id)
    // in characters.
    static constexpr std::size_t MAX_USER_NAME_CHARACTERS = 256;
    static constexpr std::size_t MAX_USER_DESCRIPTION_BYTES = 4 * 1024;
    static constexpr std::size_t MAX_USER_TEXT_CHARACTERS = 256;
    // Group ids of one user: far more than a project defines groups.
    static constexpr std::size_t MAX_USER_GROUPS = 256;
    // Users of one project, its own and those created at run time.
    static constexpr std::size_t MAX_USERS = 1'000;

    // The elements a tag holds: its array size, at least one.
    static std::uint64_t elementCount(TagDefinition const& definition);

    // The bytes of the texts bounded above: id, name, driver, additional
    // driver value, every parameter's name and value, and each parameter's
    // entry (DRIVER_PARAMETER_ENTRY_BYTES).
    static std::uint64_t textBytes(TagDefinition const& definition);
    // The bytes of a logger definition's texts: id, every element id, the
    // manual and the charge name tag ids.
    static std::uint64_t textBytes(LoggerDefinition const& definition);

    // Empty when the definition keeps to the bounds, else the reason in
    // words, naming the field and its bound as the JSON form calls them (no
    // outside text in it: callers name the definition).
    static std::string fault(TagDefinition const& definition);
    static std::string fault(LoggerDefinition const& definition);
    static std::string fault(UserDefinition const& user);
    // UTF-8 code points, as the user bounds count them; a byte that is not
    // valid UTF-8 counts as one.
    static std::size_t characters(std::string_view text);
    // The definition itself, or std::invalid_argument with the fault.
    static TagDefinition const& require(TagDefinition const& definition);
    static LoggerDefinition const& require(LoggerDefinition const& definition);
};

}  // namespace OstrelIot
