/*
 * Polls, writes and imports the variables of a controller's IEC runtime by passing work between
 * two threads. Requests are posted to a link thread, where the connector may block, and their
 * results are posted back to the driver thread, which updates tags and reports outcomes. Each
 * start raises linkRun, and a result carrying an older number must not touch the current run's
 * state. The link thread has to exist before the poll driver starts and may end only after it has
 * stopped. An import comes from a caller's thread, so linkMutex guards the link thread's pointer
 * and the shared import future.
 */
#include "BrimsetWebDriver.hpp"

#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/StringHelper.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

namespace OstrelIot::DriverBrimsetWeb {

namespace {
constexpr char const* PATH = "Path";
constexpr char const* DEFAULT_ADDRESS = "127.0.0.1";
constexpr double FLOAT_MAX = 3.4028234663852886e38;
// An import waits for the request in progress on the link and its own,
// each bounded by the connector's timeout.
constexpr std::chrono::milliseconds IMPORT_WAIT{3000};

// A parameter that is present wins even when its text is empty; the fallback stands in only for a
// missing key.
std::string parameterOr(DriverParameters const& parameters, char const* key, std::string fallback) {
    auto const found = parameters.find(key);
    return found == parameters.end() ? std::move(fallback) : found->second;
}
}  // namespace

// Import offers only these types. Each one except BOOL needs an entry in both DATA_TYPE_MIN and
// DATA_TYPE_MAX, because iecVariableToTagDefinition looks them up with at(), which throws for a
// missing key.
std::set<std::string> const BrimsetWebDriver::SUPPORTED_DATA_TYPES{"BOOL", "BYTE",  "DINT", "DWORD", "INT", "REAL",
                                                                   "SINT", "UDINT", "UINT", "USINT", "WORD"};
std::map<std::string, double> const BrimsetWebDriver::DATA_TYPE_MIN{
    {"BYTE", 0},  {"WORD", 0}, {"DWORD", 0}, {"SINT", -128},      {"INT", -32768}, {"DINT", -2147483648.0},
    {"USINT", 0}, {"UINT", 0}, {"UDINT", 0}, {"REAL", -FLOAT_MAX}};
std::map<std::string, double> const BrimsetWebDriver::DATA_TYPE_MAX{
    {"BYTE", 255},          {"WORD", 65535}, {"DWORD", 4294967295.0}, {"SINT", 127},           {"INT", 32767},
    {"DINT", 2147483647.0}, {"USINT", 255},  {"UINT", 65535},         {"UDINT", 4294967295.0}, {"REAL", FLOAT_MAX}};

// troubleSaid limits the warnings to one per spell of trouble: it is set at the first report and
// cleared when getVariables next succeeds. It is set even when troubleLines holds the line back.
BrimsetWebDriver::BrimsetWebDriver(std::shared_ptr<IDriverLogger> logger) : PollDriver(std::move(logger)) {
    plcConnector.onTrouble([this](std::string const& endpoint, Connector::PLCConnector::Trouble trouble) {
        if (troubleSaid) return;
        troubleSaid = true;
        bool const dropped = trouble == Connector::PLCConnector::Trouble::LinkDropped;
        if (auto const note = troubleLines.admit(dropped ? "dropped" : "unpacked")) {
            if (dropped) {
                this->logger->warning(fmt::format(
                    "The IEC runtime at {} dropped the link during a request, or sent a reply over {} bytes, which "
                    "is refused unread; the link is made again{}",
                    endpoint, Connector::PLCConnector::MAX_REPLY_BYTES, *note));
            } else {
                this->logger->warning(fmt::format(
                    "The IEC runtime at {} sent a reply that would take more than {} bytes unpacked, which is "
                    "refused unread; the driver starts again{}",
                    endpoint, Connector::PLCConnector::MAX_UNPACKED_BYTES, *note));
            }
        }
    });
}

BrimsetWebDriver::~BrimsetWebDriver() { endLink(); }

void BrimsetWebDriver::start() {
    {
        std::lock_guard lock(linkMutex);
        // Made before PollDriver::start, since startAsync posts to it without a check. A second
        // start keeps the thread it finds.
        if (!linkThread) linkThread = std::make_unique<ConnectionThread>("brimset-link", logger);
    }
    PollDriver::start();
}

void BrimsetWebDriver::stop() {
    // The poll driver ends first, so that its thread no longer posts to the link thread when
    // endLink takes that away.
    PollDriver::stop();
    endLink();
}

// The thread is moved out under the lock but stopped outside it, so an import is not held at the
// mutex while a request runs out. A second call, such as the destructor's after a stop, finds no
// thread and does nothing.
void BrimsetWebDriver::endLink() {
    std::unique_ptr<ConnectionThread> ending;
    {
        std::lock_guard lock(linkMutex);
        ending = std::move(linkThread);
        importInProgress = {};
    }
    if (ending) ending->stop([this] { plcConnector.disconnect(); });
}

bool BrimsetWebDriver::startAsync() {
    auto const address = parameterOr(parameters, "ipAddress", DEFAULT_ADDRESS);
    // "port" is not among the defaults: the runtime listens on 5555; a lab
    // set-up or a test peer may sit elsewhere.
    auto const port = parameterOr(parameters, "port", std::to_string(PORT));
    // Results of an earlier run return without clearing readInFlight, so the flag is reset here;
    // otherwise a read cut off by a restart would block polling for good.
    ++linkRun;
    readInFlight = false;
    // The false returned below does not mean failure here: the outcome follows through done,
    // called back on the driver thread.
    linkThread->post([this, endpoint = fmt::format("tcp://{}:{}", address, port), done = deferStartOutcome()] {
        bool started = plcConnector.connect(endpoint) == 0;
        // A runtime that answers but lists no application counts as a failed start, and the link
        // just made is closed again.
        if (started && !saveApplicationId()) {
            plcConnector.disconnect();
            started = false;
        }
        post([done, started] { done(started); });
    });
    return false;
}

// The stop disconnects on the link's thread once the driver thread has
// ended (endLink); a restart after a lost runtime does it in turn there,
// before its connect.
void BrimsetWebDriver::stopAsync() {
    if (onDriverThread()) linkThread->post([this] { plcConnector.disconnect(); });
}

// Takes the first application in the runtime's list; reads and writes then go to that one alone.
bool BrimsetWebDriver::saveApplicationId() {
    std::list<Connector::IecApplication> applications;
    plcConnector.GetApplications(&applications);
    if (applications.empty()) return false;
    applicationId = applications.front().id;
    return true;
}

// Callers must catch the exception on the link thread and decide there what to pass on. A success
// also lets the next trouble be logged again.
std::list<Connector::IecVariable> BrimsetWebDriver::getVariables() {
    std::list<Connector::IecVariable> variables;
    if (plcConnector.GetApplicationVariables(&variables, std::string(applicationId)) != 0) {
        throw LostAllConnectionsException();
    }
    troubleSaid = false;
    return variables;
}

// A tag without a "Path" parameter makes at() throw; showVariables catches that for the one tag.
std::optional<Connector::IecVariable> BrimsetWebDriver::findVariableByTagDef(
    std::list<Connector::IecVariable> const& variables, DriverTagDefinition const& definition) {
    return findVariableByPath(variables, definition.parameters.at(PATH));
}

// The name must match exactly, case included, and the first match wins. The result is a copy, so
// it may outlive the list.
std::optional<Connector::IecVariable> BrimsetWebDriver::findVariableByPath(
    std::list<Connector::IecVariable> const& variables, std::string const& path) {
    auto const found = std::find_if(variables.begin(), variables.end(),
                                    [&](Connector::IecVariable const& variable) { return variable.name == path; });
    if (found == variables.end()) return std::nullopt;
    return *found;
}

::TagValue BrimsetWebDriver::convertValue(std::string const& text, TagType type) {
    switch (type) {
        case TagType::Boolean: {
            std::string lower(text);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // "TRUE" and "1" read as true; any other text reads as false without an error.
            return ::TagValue(lower == "true" || lower == "1");
        }
        case TagType::Numeric: {
            char const* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            double const number = std::strtod(begin, &end);
            // Text with no leading number is refused, and so is an overflow such as "1e999". An
            // underflow also sets ERANGE but is accepted as the tiny or zero result.
            if (end == begin || (errno == ERANGE && std::isinf(number)))
                throw std::runtime_error("Not a valid number!");
            return ::TagValue(number);
        }
        // The runtime's text is bytes as it holds them: those that are no
        // UTF-8 read as U+FFFD rather than the text showing no value.
        case TagType::String: return ::TagValue(deviceUtf8(text));
    }
    throw std::runtime_error("Illegal tag type");
}

// The kind of the tag's value decides first, and the datatype matters only for numbers: 12.5 goes
// out as "12.500000" to a REAL, while 2.6 goes out as "3" to an INT.
std::string BrimsetWebDriver::valueText(::TagValue const& value, std::string const& datatype) {
    if (value.isString) return value.getString();
    if (value.isBool) return value.getBool() ? "true" : "false";
    if (value.isNumber) {
        double const number = value.getNumber();
        if (datatype == "REAL") return fmt::sprintf("%f", number);
        if (!std::isfinite(number)) throw std::runtime_error("Illegal Value");
        // The nearest whole number, as every driver writes an integer;
        // beyond 64 bits the nearest end of the range.
        return fmt::sprintf("%lld", static_cast<long long>(narrowRounded<std::int64_t>(number).held));
    }
    throw std::runtime_error("Illegal Value");
}

void BrimsetWebDriver::readAsync() {
    // One poll's request at a time: a runtime slower than the poll period
    // is asked again once it has answered, not once per period meanwhile.
    if (readInFlight) return;
    readInFlight = true;
    // The run number is copied when the request is posted, so the answer can be matched with the
    // run that asked. Without a connection neither variables nor lost is set, and the poll leaves
    // the tags as they are.
    linkThread->post([this, run = linkRun] {
        std::optional<std::list<Connector::IecVariable>> variables;
        bool lost = false;
        if (plcConnector.isconnected()) {
            try {
                variables = getVariables();
            } catch (LostAllConnectionsException const&) {
                lost = true;
            }
        }
        post([this, run, lost, variables = std::move(variables)] {
            // Must come before the flag is cleared: by now readInFlight may belong to a newer
            // run's request, and clearing it would allow a second one beside it.
            if (run != linkRun) return;
            readInFlight = false;
            if (!isRunning()) return;
            if (lost) {
                onAllConnectionsLost();
            } else if (variables) {
                showVariables(*variables);
            }
        });
    });
}

// One fetched list serves all the registered tags. A missing variable or unreadable value, such as
// "abc" for a numeric tag, invalidates its own tag and the loop goes on.
void BrimsetWebDriver::showVariables(std::list<Connector::IecVariable> const& variables) {
    for (auto const& definition : getRegisteredReadTagDefinitions()) {
        try {
            auto const variable = findVariableByTagDef(variables, definition);
            if (!variable) {
                invalidateDriverTagDefinition(definition);
                continue;
            }
            notifyTagUpdatedListeners(
                TagUpdatedMessage{definition.id, convertValue(variable->value, definition.type), 0, TagState::OK});
        } catch (std::exception const& error) {
            logReadError(definition.id, fmt::format("Couldn't read tag {}: {}", definition.id, error.what()));
            invalidateDriverTagDefinition(definition);
        }
    }
}

bool BrimsetWebDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) {
    if (!isRunning()) return false;
    auto const& path = tagDefinitions.at(tagId).parameters.at(PATH);
    // path is a reference into tagDefinitions, but the capture copies the string, so the link
    // thread does not touch the map.
    linkThread->post([this, run = linkRun, tagId, path, value, done = deferWriteOutcome()] {
        bool written = false;
        bool lost = false;
        std::string error;
        if (plcConnector.isconnected()) {
            try {
                // Each write fetches the variable list first, because it needs the variable's id
                // and its datatype to form the text. A path that is not in the list leaves written
                // false with no log line.
                auto const variables = getVariables();
                if (auto const variable = findVariableByPath(variables, path)) {
                    written = plcConnector.SetApplicationVariableValue(applicationId, variable->id,
                                                                       valueText(value, variable->datatype)) == 0;
                }
            } catch (LostAllConnectionsException const&) {
                lost = true;
            } catch (std::exception const& failure) {
                error = failure.what();
            }
        }
        post([this, run, tagId, written, lost, error = std::move(error), done] {
            if (!error.empty()) logger->error(fmt::format("Couldn't write tag {}: {}", tagId, error));
            // The outcome is reported even if the run has changed since, so the deferred write
            // gets its answer; only the loss is limited to the run that saw it.
            done(written);
            if (lost && run == linkRun && isRunning()) onAllConnectionsLost();
        });
    });
    return false;
}

DriverTagDefinition BrimsetWebDriver::iecVariableToTagDefinition(Connector::IecVariable const& variable) {
    DriverTagDefinition definition;
    definition.name = variable.name;
    definition.arraySize = 1;
    definition.parameters = {{PATH, variable.name}};
    // The runtime's variables can be read and written alike.
    definition.ioType = IOType::BiDir;
    if (variable.datatype == "BOOL") {
        definition.type = TagType::Boolean;
        definition.defaultValue = ::TagValue(false);
    } else {
        definition.type = TagType::Numeric;
        definition.defaultValue = ::TagValue(0.0);
        // An INT gets -32768 to 32767. at() throws for a type outside the tables, so the caller
        // filters by SUPPORTED_DATA_TYPES first.
        definition.range =
            DriverTagDefinition::Range{DATA_TYPE_MIN.at(variable.datatype), DATA_TYPE_MAX.at(variable.datatype),
                                       variable.datatype == "REAL" ? 2 : 0};
    }
    return definition;
}

// No connection and a link lost during the request both give an empty list, and the loss is not
// reported from here.
std::vector<DriverTagDefinition> BrimsetWebDriver::importOnLinkThread() {
    std::vector<DriverTagDefinition> definitions;
    if (!plcConnector.isconnected()) return definitions;
    std::list<Connector::IecVariable> variables;
    try {
        variables = getVariables();
    } catch (LostAllConnectionsException const&) {
        return definitions;
    }
    for (auto const& variable : variables) {
        if (SUPPORTED_DATA_TYPES.count(variable.datatype) != 0) {
            definitions.push_back(iecVariableToTagDefinition(variable));
        }
    }
    return definitions;
}

std::vector<DriverTagDefinition> BrimsetWebDriver::import(std::string const&) {
    if (!isRunning()) return {};
    std::shared_future<std::vector<DriverTagDefinition>> answer;
    {
        std::lock_guard lock(linkMutex);
        if (!linkThread) return {};
        // Callers that arrive while an import is running share its answer instead of queueing
        // another request behind it. A finished one is not reused, so the next caller gets a fresh
        // list.
        if (importInProgress.valid() &&
            importInProgress.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            answer = importInProgress;
        } else {
            // The task shares ownership of the promise, so it can still complete after a caller
            // has given up waiting. If the task is discarded unrun, the promise goes with it and
            // the waiting future reports a broken promise, caught below.
            auto result = std::make_shared<std::promise<std::vector<DriverTagDefinition>>>();
            answer = importInProgress = result->get_future().share();
            linkThread->post([this, result] {
                try {
                    result->set_value(importOnLinkThread());
                } catch (...) {
                    result->set_exception(std::current_exception());
                }
            });
        }
    }
    // Waits without linkMutex, so a stop can take the lock meanwhile. After a timeout the request
    // stays in progress and a later import can still join it.
    if (answer.wait_for(IMPORT_WAIT) != std::future_status::ready) return {};
    try {
        return answer.get();
    } catch (std::future_error const&) {
        // The stop came first: the request never ran.
        return {};
    }
}

}  // namespace OstrelIot::DriverBrimsetWeb
