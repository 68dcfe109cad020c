#include "DataLogger.hpp"

#include "ostrel/core/TagElements.hpp"

#include "LoggableState.hpp"
#include "TrendPoints.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagHelper.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace OstrelIot::DataLogger {

namespace {

// "<tag id>_<index>" into a buffer kept by the caller: one per element of
// every batch, so no allocation once the buffer has grown.
void makeUniqueTagId(std::string& buffer, std::string const& tagId, std::uint32_t index) {
    buffer.assign(tagId);
    buffer += '_';
    char digits[16];
    auto const end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    buffer.append(digits, end);
}

}  // namespace

DataLogger::DataLogger(std::shared_ptr<IBroker> broker, ConfigurationMap configuration, std::shared_ptr<ILoggerDAO> dao,
                       std::shared_ptr<ServiceAsioHandler> handler, std::unique_ptr<IFileHandling> fileHandling,
                       std::unique_ptr<IProjectHelper> projectHelper,
                       std::unique_ptr<ILoggerWriterFactory> writerFactory,
                       std::shared_ptr<ChecksumHelper const> checksum, std::shared_ptr<ServiceAsioHandler> fileWriter)
    : broker(std::move(broker)),
      configuration(std::move(configuration)),
      dao(std::move(dao)),
      handler(std::move(handler)),
      fileHandling(std::move(fileHandling)),
      projectHelper(std::move(projectHelper)),
      writerFactory(std::move(writerFactory)),
      checksum(std::move(checksum)),
      maxElements(ConfigurationHelper::readNumberDefault<std::uint64_t>(this->configuration, MAX_LOGGER_ELEMENTS_KEY,
                                                                        DEFAULT_MAX_LOGGER_ELEMENTS)),
      runtimeFile(this->projectHelper->getCurrentProjectDirectory() / RUNTIME_FILE_NAME),
      alive(std::make_shared<DataLogger*>(this)),
      stopRowTurns(this->dao, this->handler),
      changes(fileWriter ? this->handler : nullptr, fileWriter, "data-logger", MAX_WAITING_CHANGES) {
    deleteOldValues();
    keepAliveMark();
}

DataLogger::~DataLogger() {
    // A change saved but not yet taken in is logged from the next start on,
    // which reads the file.
    stopping = true;
    changes.stop();
    *alive = nullptr;
    // The last scan, and the look-ups still waiting (ILoggerWriter::retire):
    // what arrived since the scan before would otherwise be lost with the
    // writers. A failure is logged by the writer.
    for (auto const& [id, writer] : writers) {
        try {
            writer->retire(nullptr);
        } catch (std::exception const& error) {
            spdlog::error("data-logger: Couldn't write the last values of {}: {}", id, error.what());
        }
    }
    // One row per logged element of each definition, all in one
    // transaction: the stop costs the elements, which "maxLoggerElements"
    // bounds, and one sync, not one per definition.
    // A stop row belongs to no logger: an element that several loggers log
    // (or one names twice) gets one, not one row per mention, in the order
    // the loggers name their elements.
    std::vector<std::string> ids;
    ids.reserve(heldBesides({}).elements);
    std::unordered_set<std::string_view> named;
    for (auto const& [id, definition] : definitions) {
        if (leftOut.contains(id)) continue;
        for (auto const& tag : definition.tags) {
            if (named.insert(tag.id).second) ids.push_back(tag.id);
        }
    }
    auto const now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Nobody is left to tell: a failure costs the stop rows, never the process.
    // Without elements too: the file then says the log stopped cleanly.
    try {
        dao->logStop(ids, now);
    } catch (std::exception const& error) {
        spdlog::error("data-logger: Couldn't write the stop rows: {}", error.what());
    }
    writers.clear();
}

// On a large file a pass takes many turns; the next pass starts 30 s after
// the end of this one.
void DataLogger::deleteOldValues() {
    // Within the turn's budget, minus what the slice in flight may overrun.
    bool const more = dao->deleteOldValues(RETENTION_TURN * 3 / 4);
    std::weak_ptr<DataLogger*> weak = alive;
    auto next = [weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->deleteOldValues();
    };
    if (more) {
        handler->callInContext(std::move(next));
    } else {
        handler->callInContextTimer(RETENTION_PERIOD_MS, std::move(next));
    }
}

// Between commits (a plant whose values stand still) the mark of how long
// the log ran moves every ILoggerDAO::ALIVE_PERIOD; it costs nothing while
// rows are committed.
void DataLogger::keepAliveMark() {
    std::weak_ptr<DataLogger*> weak = alive;
    handler->callInContextTimer(
        std::chrono::duration_cast<std::chrono::milliseconds>(ILoggerDAO::ALIVE_PERIOD).count(), [weak] {
            auto const self = weak.lock();
            if (!self || !*self) return;
            try {
                (*self)->dao->keepAlive();
            } catch (std::exception const& error) {
                spdlog::error("data-logger: Couldn't mark the log as running: {}", error.what());
            }
            (*self)->keepAliveMark();
        });
}

void DataLogger::remapLoggerIds(std::vector<LoggerDefinition> const& list) {
    dao->setLoggerDefinitions(list);
    stopRowTurns.follow();
    mappedLoggerIds = dao->getMappedLoggerIds();
}

// A definition past the bounds (a scan rate of 0 ms would spin this
// thread, more elements than "maxLoggerElements" would take the memory) is
// left out with an error line naming it: it is kept, not run.
void DataLogger::setLoggerDefinitions(std::vector<LoggerDefinition> const& given) {
    // In turn with the changes, so that none is decided on a list that this
    // one replaces; nothing to save: the list comes from the files.
    changes.enqueue(
        [this, given] {
            takeInList(given);
            return std::optional<ChangesOnDisk::Change>();
        },
        [] { spdlog::error("data-logger: The project's logger definitions were not taken"); });
}

// A logger left out stays among the definitions, so that the list the tag
// editor shows and the runtime file that every change rewrites still hold
// it: the next start whose bound admits it runs it. It only gets no writer,
// no numeric id of its own and no share of the bound.
void DataLogger::takeInList(std::vector<LoggerDefinition> const& given) {
    std::map<std::string, LoggerDefinition> byId;
    std::set<std::string> notRun;
    std::vector<LoggerDefinition> admitted;
    Held total;
    auto const before = fmt::format(
        "the loggers before it in the project's logger definitions (\"DataLoggerConfig.json\", or \"{}\" when it "
        "holds any)",
        RUNTIME_FILE_NAME);
    for (auto const& definition : given) {
        // Of a repeated id the first counts.
        if (!byId.try_emplace(definition.id, definition).second) continue;
        auto reason = DefinitionBounds::fault(definition);
        if (reason.empty()) reason = roomFault(definition, total, before.c_str());
        if (reason.empty()) {
            ++total.loggers;
            total.elements += definition.tags.size();
            total.textBytes += DefinitionBounds::textBytes(definition);
            admitted.push_back(definition);
            continue;
        }
        notRun.insert(definition.id);
        if (auto const note = leftOutLines.admit("left out")) {
            spdlog::error(
                "data-logger: Logger {} is left out: {}; it stays in the logger definitions and runs "
                "from a start that admits it{}",
                quotedForLog(definition.id), reason, *note);
        }
    }
    auto const previous = std::exchange(definitions, std::move(byId));
    leftOut = std::move(notRun);
    remapLoggerIds(admitted);
    manualTagIdToLogger.clear();
    for (auto const& definition : admitted) fillLookupMapsForDefinition(definition);
    // A list that comes again (a project loaded anew) keeps what the
    // writers of its loggers held: each hands over to its successor, and a
    // logger no longer run writes its last scan first.
    std::set<std::string> running;
    for (auto const& definition : admitted) running.insert(definition.id);
    for (auto writer = writers.begin(); writer != writers.end();) {
        auto const id = (writer++)->first;
        if (!running.contains(id)) retireWriter(id);
    }
    for (auto const& definition : admitted) {
        auto const before = previous.find(definition.id);
        createWriterForDefinition(definition,
                                  before == previous.end() ? std::optional<std::string>{} : before->second.manualTagId);
    }
    rebuildRoutes();
    requireInitialValues();
    if (broker) broker->getLoggerDefinitionUpdatedHandler()->loggerDefinitionsUpdated(given);
}

std::vector<LoggerDefinition> DataLogger::runningDefinitions() const {
    std::vector<LoggerDefinition> list;
    list.reserve(definitions.size() - leftOut.size());
    for (auto const& [id, definition] : definitions) {
        if (!leftOut.contains(id)) list.push_back(definition);
    }
    return list;
}

std::vector<LoggerDefinition> DataLogger::getCurrentLoggerDefinitions() const {
    std::vector<LoggerDefinition> list;
    list.reserve(definitions.size());
    for (auto const& [id, definition] : definitions) list.push_back(definition);
    return list;
}

void DataLogger::change(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) {
    changes.enqueue([this, edit = std::move(edit), done]() mutable { return decide(edit, done); },
                    [done] { done({}); });
}

// Decided on the definitions as the changes before left them; the file is
// written from a copy, and the change is made on the loop once it is saved.
std::optional<ChangesOnDisk::Change> DataLogger::decide(LoggerDefinitionEdit& edit,
                                                        LoggerDefinitionChangeAnswer& done) {
    using Outcome = LoggerDefinitionChangeResult::Outcome;
    using Kind = LoggerDefinitionEdit::Kind;
    auto changed = definitions;
    LoggerDefinitionChangeResult result{Outcome::Done, {}, {}};
    std::function<void()> takeIn;
    if (edit.kind == Kind::Remove) {
        auto const stored = changed.find(edit.id);
        if (stored == changed.end()) {
            done({Outcome::Unknown, {}, {}});
            return std::nullopt;
        }
        result.definitions.push_back(stored->second);
        changed.erase(stored);
        takeIn = [this, id = edit.id] { takeInDeleted(id); };
    } else {
        // An update of an id not held is answered so before anything its
        // body lacks or exceeds: the client learns the logger is gone.
        if (edit.kind == Kind::Update && !changed.contains(updatedId(edit))) {
            done({Outcome::Unknown, {}, {}});
            return std::nullopt;
        }
        if (edit.refusal) {
            done({Outcome::Refused, {}, std::move(*edit.refusal)});
            return std::nullopt;
        }
        if (edit.definitions.size() != 1 || edit.kind == Kind::CreateSeveral) {
            done({Outcome::Refused, {}, {}});
            return std::nullopt;
        }
        auto definition = std::move(edit.definitions.front());
        auto reason = DefinitionBounds::fault(definition);
        // A new definition past its own bounds is the caller's to name.
        bool const named = !reason.empty() && edit.kind == Kind::Create;
        if (reason.empty()) {
            reason = roomFault(definition, heldBesides(edit.kind == Kind::Update ? definition.id : std::string{}),
                               "the other loggers");
        }
        if (!reason.empty()) {
            if (auto const note = named ? std::nullopt : refusedLines.admit("refused")) {
                spdlog::warn("data-logger: Change of logger {} refused: {}{}", quotedForLog(definition.id), reason,
                             *note);
            }
            done({Outcome::Refused, {}, std::move(reason)});
            return std::nullopt;
        }
        if (edit.kind == Kind::Update) {
            changed.at(definition.id) = definition;
            takeIn = [this, definition] { takeInUpdated(definition); };
        } else {
            definition.id = boost::uuids::to_string(boost::uuids::random_generator()());
            changed.insert_or_assign(definition.id, definition);
            takeIn = [this, definition] { takeInAdded(definition); };
        }
        result.definitions.push_back(std::move(definition));
    }
    ChangesOnDisk::Change change;
    // A change that passes the bounds runs: only the others stay left out.
    auto notRun = leftOut;
    if (edit.kind == Kind::Update) notRun.erase(result.definitions.front().id);
    change.write = [&fileHandling = *fileHandling, path = runtimeFile, changed = std::move(changed),
                    notRun = std::move(notRun)] { writeLoggerDefinitionsToFile(fileHandling, path, changed, notRun); };
    change.takeIn = [this, takeIn = std::move(takeIn), id = result.definitions.front().id](bool written) {
        if (!written || stopping) return;
        try {
            takeIn();
        } catch (...) {
            keepOutOfForce(id);
            throw;
        }
    };
    change.refused = answerRefused(done);
    change.answer = [done = std::move(done), result = std::move(result)](bool written) {
        done(written ? result : LoggerDefinitionChangeResult{});
    };
    return change;
}

// The file holds the change, so the list keeps the definition as the file
// does; what raised (the database could not be read for the numbers) keeps
// it from running, as a logger left out, until a start or a change takes it
// in.
void DataLogger::keepOutOfForce(std::string const& id) {
    if (definitions.contains(id)) leftOut.insert(id);
    retireWriter(id);
    rebuildRoutes();
}

DataLogger::Held DataLogger::heldBesides(std::string const& except) const {
    Held held;
    for (auto const& [id, definition] : definitions) {
        if (id == except || leftOut.contains(id)) continue;
        ++held.loggers;
        held.elements += definition.tags.size();
        held.textBytes += DefinitionBounds::textBytes(definition);
    }
    return held;
}

std::string DataLogger::roomFault(LoggerDefinition const& definition, Held others, char const* othersAre) const {
    if (others.loggers >= DefinitionBounds::MAX_LOGGERS) {
        return fmt::format("{} are {} loggers, and all loggers together at most {}", othersAre, others.loggers,
                           DefinitionBounds::MAX_LOGGERS);
    }
    if (others.elements + definition.tags.size() > maxElements) {
        return fmt::format("{} log {} elements, and all loggers together at most {} (\"{}\" of \"data-logger\")",
                           othersAre, others.elements, maxElements, MAX_LOGGER_ELEMENTS_KEY);
    }
    auto const bytes = DefinitionBounds::textBytes(definition);
    if (others.textBytes + bytes > DefinitionBounds::MAX_ALL_LOGGER_TEXT_BYTES) {
        return fmt::format(
            "its ids (\"id\", \"tags\", \"manualTagId\", \"chargeNameTagId\") take {} bytes, those of {} {}, "
            "and those of all loggers together at most {}",
            bytes, othersAre, others.textBytes, DefinitionBounds::MAX_ALL_LOGGER_TEXT_BYTES);
    }
    return {};
}

void DataLogger::takeInAdded(LoggerDefinition const& added) {
    definitions.insert_or_assign(added.id, added);
    remapLoggerIds(runningDefinitions());
    fillLookupMapsForDefinition(added);
    createWriterForDefinition(added);
    rebuildRoutes();
    requireInitialValues();
    publishChange(LoggerDefinitionUpdateType::Created, added);
}

void DataLogger::takeInUpdated(LoggerDefinition const& definition) {
    auto const stored = definitions.find(definition.id);
    if (stored == definitions.end()) return;
    LoggerDefinition const old = std::exchange(stored->second, definition);
    // A logger left out runs once a change brings it within the bounds.
    leftOut.erase(definition.id);
    remapLoggerIds(runningDefinitions());
    deleteDefinitionFromLookupMaps(old);
    fillLookupMapsForDefinition(definition);
    // The old writer's last scan comes first, and what it held goes to the
    // new one; then the new one is seeded as a new logger is, its switch
    // included: an edit must cost no value and leave no logger switched
    // off while its switch is on.
    createWriterForDefinition(definition, old.manualTagId);
    rebuildRoutes();
    requireInitialValues(&definition);
    publishChange(LoggerDefinitionUpdateType::Updated, definition);
}

void DataLogger::takeInDeleted(std::string const& id) {
    auto const stored = definitions.find(id);
    if (stored == definitions.end()) return;
    LoggerDefinition const removed = std::move(stored->second);
    definitions.erase(stored);
    leftOut.erase(id);
    deleteDefinitionFromLookupMaps(removed);
    // What arrived since its last scan is logged before it goes.
    retireWriter(id);
    rebuildRoutes();
    // The removal is in force: the database keeps the numbers (never taken
    // back), and the removed logger's rows keep the delete interval it ran
    // with. Reading the numbers back may fail; the next change reads them.
    try {
        remapLoggerIds(runningDefinitions());
    } catch (std::exception const& error) {
        spdlog::warn("data-logger: Couldn't read the logger numbers back after the removal of {}: {}",
                     quotedForLog(id), error.what());
    }
    publishChange(LoggerDefinitionUpdateType::Removed, removed);
}

void DataLogger::publishChange(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) {
    if (!broker) return;
    broker->getLoggerDefinitionUpdatedHandler()->loggerDefinitionsUpdated(getCurrentLoggerDefinitions());
    broker->getLoggerDefinitionUpdatedDetailHandler()->loggerDefinitionUpdatedDetail(type, definition);
}

void DataLogger::createWriterForDefinition(LoggerDefinition const& definition,
                                           std::optional<std::string> const& previousSwitch) {
    auto const loggerId = mappedLoggerIds.find(definition.id);
    auto const old = writers.find(definition.id);
    if (loggerId == mappedLoggerIds.end()) {
        if (old != writers.end()) retireWriter(definition.id);
        return;
    }
    // Followed the same switch: on or off as it was until the switch's
    // value, read right after, says otherwise (a tag cache that does not
    // answer leaves it so).
    bool enabled = !definition.manualTagId.has_value();
    if (old != writers.end() && definition.manualTagId && definition.manualTagId == previousSwitch) {
        enabled = old->second->isEnabled();
    }
    auto writer =
        writerFactory->create(definition.tags, loggerId->second, definition.scanRate, definition.hasChecksum, enabled);
    if (old == writers.end()) {
        writers.emplace(definition.id, std::move(writer));
        return;
    }
    old->second->retire(writer.get());
    old->second = std::move(writer);
}

void DataLogger::retireWriter(std::string const& id) {
    auto const writer = writers.find(id);
    if (writer == writers.end()) return;
    writer->second->retire(nullptr);
    writers.erase(writer);
}

void DataLogger::rebuildRoutes() {
    routes.clear();
    for (auto const& [definitionId, definition] : definitions) {
        auto const writer = writers.find(definitionId);
        if (writer == writers.end()) continue;
        for (auto const& tag : definition.tags) {
            auto const position = writer->second->positionOf(tag.id);
            if (!position) continue;
            auto& targets = routes[tag.id];
            // A repeated id of one definition is one element of its writer.
            if (targets.empty() || targets.back().writer != writer->second.get()) {
                targets.push_back({writer->second.get(), *position});
            }
        }
    }
    routedTags.clear();
    auto const addTagOf = [this](std::string const& uniqueTagId) {
        if (auto const tagId = TagHelper::elementTagId(uniqueTagId)) routedTags.emplace(*tagId);
    };
    for (auto const& [uniqueTagId, targets] : routes) addTagOf(uniqueTagId);
    for (auto const& [uniqueTagId, definitionIds] : manualTagIdToLogger) addTagOf(uniqueTagId);
    if (routesChanged) routesChanged(std::make_shared<std::unordered_set<std::string> const>(routedTags));
}

void DataLogger::onRoutesChanged(std::function<void(RoutedTags)> tell) {
    routesChanged = std::move(tell);
    if (routesChanged) routesChanged(std::make_shared<std::unordered_set<std::string> const>(routedTags));
}

void DataLogger::fillLookupMapsForDefinition(LoggerDefinition const& definition) {
    if (definition.manualTagId) manualTagIdToLogger[*definition.manualTagId].insert(definition.id);
}

void DataLogger::deleteDefinitionFromLookupMaps(LoggerDefinition const& definition) {
    if (definition.manualTagId) {
        if (auto entry = manualTagIdToLogger.find(*definition.manualTagId); entry != manualTagIdToLogger.end()) {
            entry->second.erase(definition.id);
        }
    }
}

void DataLogger::onTagsUpdated(TagUpdateBatch const& batch) {
    if (batch) takeValues(*batch);
}

// A batch shared with the other subscribers is copied from, once per logged
// element for all its writers; the logger's own read is moved from.
template <class Updates>
void DataLogger::takeValues(Updates& updates) {
    if (routes.empty() && manualTagIdToLogger.empty()) return;
    std::string uniqueTagId;
    for (auto& update : updates) {
        if (!routedTags.contains(update.id)) continue;
        for (auto& element : update.values) {
            if (!isLoggableState(element.state)) continue;
            makeUniqueTagId(uniqueTagId, update.id, element.index);
            checkForManualTagActivation(element.value, uniqueTagId);
            auto const route = routes.find(uniqueTagId);
            if (route == routes.end()) continue;
            // One value for all the writers that log the element: moved from
            // the logger's own read, copied from a shared (const) batch.
            auto const shared = std::make_shared<TagFieldValue const>(std::move(element));
            for (auto const& target : route->second) target.writer->setValueAt(target.position, shared);
        }
    }
}

void DataLogger::checkForManualTagActivation(TagValue const& value, std::string const& uniqueTagId) {
    if (!value.isBool()) return;
    auto const entry = manualTagIdToLogger.find(uniqueTagId);
    if (entry == manualTagIdToLogger.end()) return;
    for (auto const& definitionId : entry->second) {
        if (auto writer = writers.find(definitionId); writer != writers.end()) {
            writer->second->setEnabled(value.get<bool>());
        }
    }
}

// A tag cache that does not answer costs the seed values, not the change of
// definitions: the writers then start with the next change of each tag.
// Only the logged elements are read: a copy of every tag of a large project
// held this loop (and the tag cache's) for seconds, while the batches
// waiting for it piled up, and a logger of one element of a long array
// copied the whole array.
void DataLogger::requireInitialValues(LoggerDefinition const* only) {
    if (routedTags.empty()) return;
    std::vector<std::string_view> elements;
    if (only != nullptr) {
        for (auto const& tag : only->tags) elements.push_back(tag.id);
        if (only->manualTagId) elements.push_back(*only->manualTagId);
    } else {
        for (auto const& [uniqueTagId, targets] : routes) elements.push_back(uniqueTagId);
        for (auto const& [uniqueTagId, definitionIds] : manualTagIdToLogger) elements.push_back(uniqueTagId);
    }
    std::vector<Tag> tags;
    try {
        if (auto const cache = broker ? broker->getTagCacheService() : nullptr) {
            tags = cache->readElements(std::nullopt, elementRangesOfIds(elements));
        }
    } catch (std::exception const& error) {
        spdlog::warn("data-logger: Couldn't read the current tag values: {}", error.what());
        return;
    }
    // The read is this loop's own: its texts become the values the writers
    // share, since a copy beside it would double what adding a logger of
    // long texts costs.
    std::vector<TagUpdate> updates;
    updates.reserve(tags.size());
    for (auto& tag : tags) updates.push_back(TagHelper::tagToTagUpdate(std::move(tag)));
    takeValues(updates);
}

void DataLogger::onTagDefinitionsUpdated(TagDefinitionList const& list) { tagDefinitions = TagDefinitionIndex(list); }

// The running loggers first, then those left out, each in id order: the
// next start admits in the file's order, so the loggers that ran keep
// running, and those left out follow as far as the bound then reaches.
void DataLogger::writeLoggerDefinitionsToFile(IFileHandling const& fileHandling, std::filesystem::path const& path,
                                              std::map<std::string, LoggerDefinition> const& definitions,
                                              std::set<std::string> const& notRun) {
    std::vector<LoggerDefinition const*> inOrder;
    inOrder.reserve(definitions.size());
    for (bool const running : {true, false}) {
        for (auto const& [id, definition] : definitions) {
            if (notRun.contains(id) != running) inOrder.push_back(&definition);
        }
    }
    // One record at a time: 200,000 elements make a tree of some 75 MB.
    auto next = inOrder.begin();
    writeJsonListWithin(
        fileHandling,
        [&]() -> std::optional<nlohmann::json> {
            if (next == inOrder.end()) return std::nullopt;
            return LoggerDefinitionConverter::toJson(**next++);
        },
        path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
}

// A span that ends before it begins holds no point; its neighbours would
// come newest first.
std::vector<LoggerPoint> DataLogger::readPoints(LoggerRequest const& request) {
    if (!definitions.contains(request.loggerId) || request.to < request.from) return {};
    auto const loggerId = mappedLoggerIds.find(request.loggerId);
    if (loggerId == mappedLoggerIds.end()) return {};
    auto points =
        dao->getByTimeSpan(request.tagId, loggerId->second, request.from, request.to, request.interpolateBoundaries);
    checkBooleanValues(request, points);
    if (definitions.at(request.loggerId).hasChecksum) checkChecksum(request, points);
    TrendPoints::fill(request, points, MAX_TREND_POINTS + 1);
    return points;
}

void DataLogger::checkBooleanValues(LoggerRequest const& request, std::vector<LoggerPoint>& points) const {
    auto const tagId = TagHelper::uniqueTagIdToTagId(request.tagId).first;
    auto const* definition = tagDefinitions.lookup(tagId);
    if (definition == nullptr || definition->type != TagType::Boolean) return;
    for (auto& point : points) {
        if (point.value.isNumber()) point.value = TagValue{point.value.get<double>() > 0};
    }
}

// A mismatch is only reported: the operator still sees the value. A stop row
// (no value, no checksum) marks where the program did not run: there is
// nothing of it to check. One line per reading, however many rows mismatch
// (rows stored while the logger had no checksum all do), and those lines
// limited as any a client sets off: a trend asked again and again over
// 600,000 such rows wrote a line per row each time.
void DataLogger::checkChecksum(LoggerRequest const& request, std::vector<LoggerPoint> const& points) {
    std::size_t mismatched = 0;
    std::optional<TimePoint> first;
    for (auto const& point : points) {
        if (!point.value.hasValue && point.checksum.empty()) continue;
        if (checksum->createChecksum(point.time, point.value) != point.checksum) {
            ++mismatched;
            if (!first) first = point.time;
        }
    }
    if (mismatched == 0) return;
    if (auto const note = checksumLines.admit("invalid checksum")) {
        spdlog::warn(
            "data-logger: Read invalid checksum from db entry: {} of {} rows of {} of logger {}, the first at {} ms "
            "(a row stored while the logger had no checksum has none){}",
            mismatched, points.size(), quotedForLog(request.tagId), quotedForLog(request.loggerId),
            first->time_since_epoch().count(), *note);
    }
}

GroupedValues DataLogger::getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                    std::vector<std::string> const& tagIds) {
    return dao->getGroupedByTimeStamp(from, to, tagIds);
}

std::vector<std::string> DataLogger::getTrendExportTagIds(TimePoint from, TimePoint to,
                                                          std::vector<std::string> const& tagIds) {
    return dao->idsWithValues(from, to, tagIds);
}

// One slice keeps this loop for a few tens of ms at most: its rows, not its
// time stamps, are what the loop reads.
GroupedValues DataLogger::getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                     std::vector<std::string> const& tagIds, std::size_t maxTimes) {
    constexpr std::size_t valuesPerSlice = 100'000;
    std::size_t const ids = std::max<std::size_t>(tagIds.size(), 1);
    std::size_t const most = std::max<std::size_t>(valuesPerSlice / ids, 1);
    return dao->getGroupedSlice(from, to, tagIds, std::clamp<std::size_t>(maxTimes, 1, most));
}

}  // namespace OstrelIot::DataLogger
