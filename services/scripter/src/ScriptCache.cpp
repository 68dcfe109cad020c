#include "ScriptCache.hpp"

#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace OstrelIot::Scripter {

std::vector<std::string> ScriptTagValueCache::toRead(SessionId session, std::vector<std::string> const& elementIds) {
    std::unordered_set<std::string>* readLocals = nullptr;
    if (session == GLOBAL_SESSION) {
        globalScope = true;
    } else {
        readLocals = &sessions[session];
    }
    std::vector<std::string> wanted;
    std::unordered_set<std::string_view> named;
    for (auto const& elementId : elementIds) {
        auto const tagId = TagHelper::elementTagId(elementId).value_or(elementId);
        if (!named.insert(tagId).second) continue;
        auto const* definition = definitions.lookup(tagId);
        // The tag cache holds entries of defined tags only; before the first
        // definitions arrive every name is asked for.
        if (definition == nullptr && !definitions.empty()) continue;
        if (definition != nullptr && definition->local) {
            // The global scope holds no session's values.
            if (readLocals == nullptr || readLocals->contains(definition->id)) continue;
        } else if (global.contains(std::string(tagId))) {
            continue;
        }
        wanted.emplace_back(tagId);
    }
    return wanted;
}

bool ScriptTagValueCache::takeRead(SessionId session, std::vector<Tag> const& tags, TagSnapshotGuard& snapshot) {
    recentGlobal.clear();
    bool within = true;
    for (auto const& tag : tags) {
        if (auto const* definition = localDefinition(tag.id)) {
            if (session == GLOBAL_SESSION) continue;
            sessions[session].insert(tag.id);
            // The tag cache sends the whole array; what the session wrote is
            // what differs from the default, and only that is kept.
            auto const count = locals.countFor(session, *definition);
            for (auto const& element : tag.values) {
                if (element.index >= count || element.value == definition->defaultValue) continue;
                if (!locals.write(session, *definition, element, element.timestamp)) within = false;
            }
            continue;
        }
        // A tag without a definition yet (the definitions event is on its
        // way, and refills every scope) counts as global until then.
        if (global.contains(tag.id)) continue;
        global.emplace(tag.id, std::make_shared<Tag>(tag));
        if (definitions.lookup(tag.id) != nullptr) snapshot.note(tag);
    }
    return within;
}

bool ScriptTagValueCache::holdsLocal(SessionId session, std::string const& id) const {
    auto const found = sessions.find(session);
    return found != sessions.end() && found->second.contains(id);
}

TagDefinition const* ScriptTagValueCache::localDefinition(std::string const& id) const {
    auto const* definition = definitions.lookup(id);
    return definition != nullptr && definition->local ? definition : nullptr;
}

void ScriptTagValueCache::dropSession(SessionId session) {
    sessions.erase(session);
    locals.closeSession(session);
}

void ScriptTagValueCache::clear() {
    global.clear();
    globalScope = false;
    sessions.clear();
    locals.clear();
    recentGlobal.clear();
}

// The tag cache keeps an entry's values as long as its id is defined,
// whatever else of the definition changed, and sends every change of them:
// reading the scope's tags anew after each change of the tag editor would
// copy them on the tag cache's loop and on this one for nothing. A value
// whose id went, or became session-local, leaves; a new tag is read when a
// script names it. The sessions' local values follow the local definitions,
// which may have changed.
void ScriptTagValueCache::keepDefinedGlobals() {
    std::erase_if(global, [this](auto const& kept) {
        auto const* definition = definitions.lookup(kept.first);
        return definition == nullptr || definition->local;
    });
    sessions.clear();
    locals.clear();
    recentGlobal.clear();
}

ScriptCache::ScriptCache(std::shared_ptr<IBroker> broker, ConfigurationMap configuration,
                         std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<ServiceAsioHandler> loop,
                         std::unique_ptr<TaskPool> taskPool)
    : configuration(std::move(configuration)),
      broker(std::move(broker)),
      loop(std::move(loop)),
      projectHelper(std::move(projectHelper)),
      pool(std::move(taskPool)) {
    // A cycle's timer may still be pending on the loop when the cache is
    // destroyed there: it then finds the cache gone and ends.
    pool->setAsyncHandler([loop = this->loop.get(), alive = std::weak_ptr<int>(lifeToken)](std::uint16_t period,
                                                                                           std::function<bool()> job) {
        loop->callInContextCyclic(period, [alive, job = std::move(job)] { return !alive.expired() && job(); });
    });
    pool->setScriptTagExchange(*this);
    pool->setScriptConfig(this->configuration);
}

ScriptCache::~ScriptCache() = default;

std::filesystem::path ScriptCache::basePath() const { return projectHelper->getCurrentProjectDirectory() / "scripter"; }

void ScriptCache::startNew() {
    spdlog::info("scripter: new instance started");
    pool->runStartupOnDefinitions();
}

// The host hands the task list right after the tag definitions, but these
// reach the tag cache through the tag definition store's thread, which on a
// large project is still at them when the list arrives: a startup script run
// then read no values and wrote into a tag cache that knew no tags, and its
// writes were refused. The tasks therefore start with this start's first
// tag definitions (or after TAG_DEFINITIONS_WAIT without them, for a project
// whose tag files cannot be read); the tag cache keeps writes that come
// before its own first definitions until they are in.
void ScriptCache::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    if (definitions.empty()) {
        spdlog::info("scripter: no cyclic scripts");
        // A list that empties the one before ends its tasks.
        tasksWaiting.reset();
        pool->endProjectTasks();
        return;
    }
    if (tagDefinitionsIn) return startTasks(definitions.front());
    bool const armed = tasksWaiting.has_value();
    tasksWaiting = definitions.front();
    if (armed) return;
    loop->callInContextTimer(std::chrono::milliseconds(TAG_DEFINITIONS_WAIT).count(),
                             [this, alive = std::weak_ptr<int>(lifeToken)] {
                                 if (alive.expired() || !tasksWaiting) return;
                                 spdlog::warn("scripter: no tag definitions after {} s; the tasks start without them",
                                              TAG_DEFINITIONS_WAIT.count());
                                 tagDefinitionsIn = true;
                                 startWaitingTasks();
                             });
}

void ScriptCache::startWaitingTasks() {
    if (!tasksWaiting) return;
    auto const definition = std::move(*tasksWaiting);
    tasksWaiting.reset();
    startTasks(definition);
}

void ScriptCache::startTasks(TaskDefinition const& definition) {
    spdlog::info("scripter: run cyclic scripts with {} msec", definition.scriptCycleTimer);
    pool->newTaskDefinition(basePath(), definition);
}

bool ScriptCache::stopCurrent() {
    spdlog::info("scripter: current instance stopped");
    if (tasksWaiting) spdlog::warn("scripter: the tasks waited for the tag definitions until the stop and never ran");
    pool->doShutdown();
    return true;
}

void ScriptCache::startTask(TaskEntry entry, SessionId session, std::shared_ptr<void const> place,
                            CallOutcomePtr outcome) {
    pool->startTask(basePath(), std::move(entry), session, std::move(place), std::move(outcome));
}

void ScriptCache::stopTask(TaskEntry const& entry, SessionId session) { pool->signalTaskEnd(entry, session); }

void ScriptCache::stopTasks(SessionId session) { pool->signalTasksEnd(session); }

void ScriptCache::endSession(SessionId session) { cache.dropSession(session); }

void ScriptCache::logLocalBudget(std::string_view what, std::string const& tagId, std::uint64_t index,
                                 SessionId session) {
    auto& limiter = what == "write refused" ? refusedWrites : localsLeftOut;
    if (auto const note = limiter.admit("local budget")) {
        spdlog::warn(
            "scripter: {}: tag {} element {} for session {}: the sessions' copies of local tags hold {} bytes, at "
            "most {}{}",
            what, quotedForLog(tagId), index, session, cache.locals.bytes(), cache.locals.budget(), *note);
    }
}

TagValue ScriptCache::getLocalValue(TagDefinition const& definition, std::uint64_t index, SessionId session) const {
    if (index >= cache.locals.countFor(session, definition)) {
        spdlog::trace("scripter: try to read {}[{}] out of range from cache", definition.name, index);
        return {};
    }
    if (auto const* copy = cache.locals.find(session, definition.id)) {
        return copy->valueAt(static_cast<std::uint32_t>(index));
    }
    return definition.defaultValue;
}

TagValue ScriptCache::getTagValue(std::string const& uniqueTagId, SessionId session) {
    auto const [tagId, index] = TagHelper::uniqueSimpleTagIdToTagId(uniqueTagId);
    // A tag that the scope's scripts did not name before is read now, once.
    if (cache.hasScope(session)) registerTagIds({uniqueTagId}, session);
    return heldValue(tagId, index, session);
}

TagValue ScriptCache::heldValue(std::string const& tagId, std::uint32_t index, SessionId session) const {
    if (!cache.hasScope(session)) {
        spdlog::trace("scripter: try access unknown client session {} in cache", session);
        return {};
    }
    if (session != GLOBAL_SESSION) {
        if (auto const* definition = cache.localDefinition(tagId)) return getLocalValue(*definition, index, session);
    }
    auto const found = cache.global.find(tagId);
    if (found == cache.global.end()) {
        spdlog::trace("scripter: try to read unknown tag with id {}_{} from cache", tagId, index);
        return {};
    }
    auto const& tag = *found->second;
    if (index >= tag.values.size()) {
        spdlog::trace("scripter: try to read {}[{}] out of range from cache", tag.name, index);
        return {};
    }
    return tag.values[index].value;
}

// The session's copy takes the value before the tag cache is asked: a write
// that the copies' budget refuses goes nowhere, as the tag cache refuses it
// by the same rule.
bool ScriptCache::setLocalValue(TagDefinition const& definition, TagValue value, std::uint64_t index, SessionId session,
                                std::vector<WriteTagRequest>& requests) {
    if (index >= cache.locals.countFor(session, definition)) {
        spdlog::trace("scripter: try to write {}[{}] out of range to cache", definition.name, index);
        return false;
    }
    // A tag the session never read: its copy here would miss what the
    // session wrote before.
    bool const scoped = cache.holdsLocal(session, definition.id);
    if (scoped) {
        auto const now = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
        TagFieldValue element{static_cast<std::uint32_t>(index), value, now, TagState::OK};
        if (!cache.locals.write(session, definition, std::move(element), now)) {
            logLocalBudget("write refused", definition.id, index, session);
            return false;
        }
    }
    requests.push_back({definition.id, std::move(value), index, std::uint64_t{session}, TagWriter::System});
    return scoped;
}

bool ScriptCache::setTagValue(std::string const& uniqueTagId, TagValue const& value, SessionId session) {
    std::vector<WriteTagRequest> requests;
    bool const cached = prepareWrite(uniqueTagId, value, session, requests);
    sendWrites(requests);
    return cached;
}

// An order the tag cache's queue could never take raises in the script, as a
// call with a wrong argument does: the script would otherwise go on as if
// its values were written, run after run. One that a full queue refuses now
// is logged only: the error of a run disables its script, and a queue that
// is full for a moment must not end a cyclic script for good.
void ScriptCache::sendWrites(std::vector<WriteTagRequest> const& requests) {
    if (requests.empty()) return;
    if (auto reason = WriteOrderBounds::fault(requests); !reason.empty()) {
        throw std::length_error("tags not written: " + reason);
    }
    if (!broker->getTagService()->writeTags(requests)) {
        if (auto const note = refusedWrites.admit("queue full")) {
            spdlog::warn(
                "scripter: write refused: tag {} and {} more: no room for it now (the queue of writes, or the "
                "texts the tags may hold){}",
                quotedForLog(requests.front().id), requests.size() - 1, *note);
        }
    }
}

bool ScriptCache::prepareWrite(std::string const& uniqueTagId, TagValue const& value, SessionId session,
                               std::vector<WriteTagRequest>& requests) {
    try {
        auto const [tagId, index] = TagHelper::uniqueSimpleTagIdToTagId(uniqueTagId);
        TagValue adjusted = value;
        if (auto const* definition = cache.definitions.lookup(tagId)) {
            if (definition->type == TagType::Boolean && value.isNumber()) adjusted = TagValue(value.get<double>() > 0);
            // Refused here, before it is copied to the tag cache and every
            // driver: a script writing in a loop would otherwise queue copies
            // the tag cache then refuses anyway.
            if (auto const reason = TagTextBounds::fault(*definition, adjusted); !reason.empty()) {
                if (auto const note = refusedWrites.admit("text length")) {
                    spdlog::warn("scripter: write refused: tag {}: {}{}", quotedForLog(tagId), reason, *note);
                }
                return false;
            }
            if (definition->local && session != GLOBAL_SESSION) {
                return setLocalValue(*definition, std::move(adjusted), index, session, requests);
            }
        }
        std::optional<std::uint64_t> const writer =
            session == GLOBAL_SESSION ? std::nullopt : std::optional<std::uint64_t>(session);
        requests.push_back({tagId, adjusted, index, writer, TagWriter::System});
        if (!cache.hasScope(session)) return false;
        auto const found = cache.global.find(tagId);
        if (found == cache.global.end()) {
            spdlog::trace("scripter: try to write unknown tag with id {}_{} to cache", tagId, index);
            return false;
        }
        auto& tag = *found->second;
        if (index >= tag.values.size()) {
            spdlog::trace("scripter: try to write {}[{}] out of range to cache", tag.name, index);
            return false;
        }
        tag.values[index].value = std::move(adjusted);
        return true;
    } catch (std::exception const&) {
        spdlog::warn("scripter: setTagValue exception");
        return false;
    }
}

// Costs what the scripts name: a tag is read when a script of the scope
// names it first, and then follows the batches.
bool ScriptCache::registerTagIds(std::vector<std::string> const& ids, SessionId session) {
    auto const wanted = cache.toRead(session, ids);
    if (wanted.empty()) return true;
    std::optional<std::uint32_t> const reader =
        session == GLOBAL_SESSION ? std::nullopt : std::optional<std::uint32_t>(session);
    if (!cache.takeRead(session, broker->getTagCacheService()->read(reader, wanted), snapshot)) {
        if (auto const note = localsLeftOut.admit("local budget")) {
            spdlog::warn(
                "scripter: values of local tags for session {} left out: the sessions' copies of local tags hold {} "
                "bytes, at most {}; its scripts read the defaults instead{}",
                session, cache.locals.bytes(), cache.locals.budget(), *note);
        }
    }
    snapshot.seal();
    return true;
}

bool ScriptCache::getTagValues(std::unordered_map<std::string, TagValue>& values, SessionId session) {
    std::vector<std::string> ids;
    ids.reserve(values.size());
    for (auto const& [id, value] : values) ids.push_back(id);
    registerTagIds(ids, session);
    for (auto& [id, value] : values) {
        auto const [tagId, index] = TagHelper::uniqueSimpleTagIdToTagId(id);
        value = heldValue(tagId, index, session);
    }
    return true;
}

// A run's writes leave as one order: one queue entry at the tag cache and
// every driver instead of one per element, which for a script writing a
// whole array every cycle is most of their cost.
bool ScriptCache::setTagValues(std::unordered_map<std::string, TagValue> const& values, SessionId session) {
    std::vector<WriteTagRequest> requests;
    requests.reserve(values.size());
    for (auto const& [id, value] : values) prepareWrite(id, value, session, requests);
    sendWrites(requests);
    return true;
}

void ScriptCache::onTagsUpdated(TagUpdateBatch const& updates) {
    if (!updates) return;
    cache.recentGlobal.begin(updates->size(), cache.global.size());
    for (std::size_t position = 0; position < updates->size(); ++position) {
        auto const& update = (*updates)[position];
        if (update.sessionId) {
            // Only sessions that run scripts keep their values here.
            auto const session = *update.sessionId;
            if (session == GLOBAL_SESSION || !cache.holdsLocal(session, update.id)) continue;
            auto const* definition = cache.localDefinition(update.id);
            if (definition == nullptr) continue;
            auto const count = cache.locals.countFor(session, *definition);
            for (auto const& field : update.values) {
                if (field.index >= count) continue;
                if (!cache.locals.write(session, *definition, field, field.timestamp)) {
                    logLocalBudget("value left out", update.id, field.index, session);
                }
            }
            continue;
        }
        Tag* tag = cache.recentGlobal.guess(position);
        if (tag == nullptr || tag->id != update.id) {
            auto const found = cache.global.find(update.id);
            if (found == cache.global.end()) {
                spdlog::trace("scripter: try to write unknown tag with id {} to cache", update.id);
                continue;
            }
            tag = found->second.get();
            cache.recentGlobal.remember(position, tag);
        }
        for (auto const& field : update.values) {
            if (field.index < tag->values.size() && !snapshot.stale(update, field)) tag->values[field.index] = field;
        }
    }
}

void ScriptCache::onTagDefinitionsUpdated(TagDefinitionList const& definitions) {
    cache.definitions = TagDefinitionIndex(definitions);
    cache.keepDefinedGlobals();
    tagDefinitionsIn = true;
    startWaitingTasks();
}

}  // namespace OstrelIot::Scripter
