#include "ScriptCache.hpp"

#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagHelper.hpp"

#include <spdlog/spdlog.h>

#include <optional>

namespace OstrelIot::Scripter {

void ScriptTagValueCache::setTagCacheFromTagList(SessionId session, std::vector<Tag> const& tags,
                                                 TagSnapshotGuard& snapshot) {
    recentGlobal.clear();
    sessions.erase(session);
    auto& own = sessions[session];
    auto& global = sessions[GLOBAL_SESSION];
    for (auto const& tag : tags) {
        std::shared_ptr<Tag> object;
        if (auto const found = global.find(tag.id); found != global.end()) {
            object = found->second;
        } else {
            object = std::make_shared<Tag>(tag);
            auto const* definition = definitions.lookup(tag.id);
            if (definition != nullptr && !definition->local) {
                global.insert_or_assign(tag.id, object);
                snapshot.note(tag);
            }
        }
        own.insert_or_assign(tag.id, std::move(object));
    }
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

void ScriptCache::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    if (definitions.empty()) {
        spdlog::info("scripter: no cyclic scripts");
        return;
    }
    spdlog::info("scripter: run cyclic scripts with {} msec", definitions.front().scriptCycleTimer);
    pool->newTaskDefinition(basePath(), definitions.front());
}

bool ScriptCache::stopCurrent() {
    spdlog::info("scripter: current instance stopped");
    pool->doShutdown();
    return true;
}

void ScriptCache::startTask(TaskEntry entry, SessionId session) {
    pool->startTask(basePath(), std::move(entry), session);
}

void ScriptCache::stopTask(TaskEntry const& entry, SessionId session) { pool->signalTaskEnd(entry, session); }

void ScriptCache::stopTasks(SessionId session) { pool->signalTasksEnd(session); }

void ScriptCache::endSession(SessionId session) {
    cache.recentGlobal.clear();
    cache.sessions.erase(session);
}

ScopeTags* ScriptCache::scope(SessionId session) {
    auto const found = cache.sessions.find(session);
    if (found == cache.sessions.end()) {
        spdlog::trace("scripter: try access unknown client session {} in cache", session);
        return nullptr;
    }
    return found->second.empty() ? nullptr : &found->second;
}

TagValue ScriptCache::getTagValue(std::string const& uniqueTagId, SessionId session) {
    auto const [tagId, index] = TagHelper::uniqueSimpleTagIdToTagId(uniqueTagId);
    auto* tags = scope(session);
    if (!tags) return {};
    auto const found = tags->find(tagId);
    if (found == tags->end()) {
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

bool ScriptCache::setTagValue(std::string const& uniqueTagId, TagValue const& value, SessionId session) {
    std::vector<WriteTagRequest> requests;
    bool const cached = prepareWrite(uniqueTagId, value, session, requests);
    if (!requests.empty()) broker->getTagService()->writeTags(requests);
    return cached;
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
        }
        std::optional<std::uint64_t> const writer =
            session == GLOBAL_SESSION ? std::nullopt : std::optional<std::uint64_t>(session);
        requests.push_back({tagId, adjusted, index, writer, TagWriter::System});
        auto* tags = scope(session);
        if (!tags) return false;
        auto const found = tags->find(tagId);
        if (found == tags->end()) {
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

bool ScriptCache::registerTagIds(std::vector<std::string> const&, SessionId session) {
    if (auto const found = cache.sessions.find(session); found != cache.sessions.end() && !found->second.empty()) {
        return true;
    }
    std::optional<std::uint32_t> const reader =
        session == GLOBAL_SESSION ? std::nullopt : std::optional<std::uint32_t>(session);
    cache.setTagCacheFromTagList(session, broker->getTagCacheService()->readAll(reader), snapshot);
    snapshot.seal();
    return true;
}

bool ScriptCache::getTagValues(std::unordered_map<std::string, TagValue>& values, SessionId session) {
    std::vector<std::string> ids;
    ids.reserve(values.size());
    for (auto const& [id, value] : values) ids.push_back(id);
    registerTagIds(ids, session);
    for (auto& [id, value] : values) value = getTagValue(id, session);
    return true;
}

// A run's writes leave as one order: one queue entry at the tag cache and
// every driver instead of one per element, which for a script writing a
// whole array every cycle is most of their cost.
bool ScriptCache::setTagValues(std::unordered_map<std::string, TagValue> const& values, SessionId session) {
    std::vector<WriteTagRequest> requests;
    requests.reserve(values.size());
    for (auto const& [id, value] : values) prepareWrite(id, value, session, requests);
    if (!requests.empty()) broker->getTagService()->writeTags(requests);
    return true;
}

void ScriptCache::onTagsUpdated(TagUpdateBatch const& updates) {
    if (!updates) return;
    auto const* global = scope(GLOBAL_SESSION);
    cache.recentGlobal.begin(updates->size(), global ? global->size() : 0);
    // A batch is mostly of one scope: its map is looked up again only when
    // the scope changes.
    std::optional<SessionId> lastScope;
    ScopeTags* tags = nullptr;
    for (std::size_t position = 0; position < updates->size(); ++position) {
        auto const& update = (*updates)[position];
        auto const session = update.sessionId.value_or(GLOBAL_SESSION);
        Tag* tag = nullptr;
        if (session == GLOBAL_SESSION) {
            tag = cache.recentGlobal.guess(position);
            if (tag != nullptr && tag->id != update.id) tag = nullptr;
        }
        if (tag == nullptr) {
            if (session != lastScope) {
                tags = scope(session);
                lastScope = session;
            }
            if (!tags) continue;
            auto const found = tags->find(update.id);
            if (found == tags->end()) {
                spdlog::trace("scripter: try to write unknown tag with id {} to cache", update.id);
                continue;
            }
            tag = found->second.get();
            if (session == GLOBAL_SESSION) cache.recentGlobal.remember(position, tag);
        }
        for (auto const& field : update.values) {
            if (field.index < tag->values.size() && !snapshot.stale(update, field)) tag->values[field.index] = field;
        }
    }
}

void ScriptCache::onTagDefinitionsUpdated(TagDefinitionList const& definitions) {
    cache.definitions = TagDefinitionIndex(definitions);
    cache.recentGlobal.clear();
    cache.sessions.clear();
}

}  // namespace OstrelIot::Scripter
