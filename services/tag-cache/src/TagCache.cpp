#include "TagCache.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/VersionInfo.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace OstrelIot::TagCache {

namespace {

constexpr char const* CURRENT_TIME_NAME = "__Current_UTCTime";
constexpr char const* RUNTIME_VERSION_NAME = "__System_RuntimeVersion";
constexpr unsigned long long TIME_TICK_MS = 1000;

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

}  // namespace

TagCache::TagCache(std::shared_ptr<ServiceAsioHandler> handler, std::shared_ptr<IBroker> const& broker,
                   ConfigurationMap configuration, std::shared_ptr<BatchesWaiting> batchesIn)
    : configuration(std::move(configuration)),
      handler(std::move(handler)),
      batchesIn(std::move(batchesIn)),
      tagUpdated(broker ? broker->getTagUpdatedHandler() : nullptr) {
    table.watchNames({CURRENT_TIME_NAME, RUNTIME_VERSION_NAME});
}

void TagCache::onTagDefinitionsUpdated(TagDefinitionList const& definitions, std::function<void()> inForce) {
    if (inForce) whenInForce.push_back(std::move(inForce));
    table.beginDefinitions(definitions);
    // A step already asked for goes on with this list.
    if (!takingPosted) takeDefinitions();
}

void TagCache::takeDefinitions() {
    // Without a loop (tests of the logic alone) in one step.
    auto const all = std::numeric_limits<std::size_t>::max();
    if (!table.takeDefinitions(handler ? DEFINITIONS_PER_STEP : all, handler ? ELEMENTS_PER_STEP : all, now())) {
        takingPosted = true;
        handler->callInContext([this, alive = std::weak_ptr<int>(lifeToken)] {
            if (alive.expired()) return;
            takingPosted = false;
            // A write may have taken the rest of the list in meanwhile.
            if (table.takingDefinitions()) takeDefinitions();
        });
        return;
    }
    definitionsTaken();
}

void TagCache::takeRestOfDefinitions() {
    auto const all = std::numeric_limits<std::size_t>::max();
    table.takeDefinitions(all, all, now());
    definitionsTaken();
}

bool TagCache::readable(std::uint64_t& waitedFor) {
    if (!table.takingDefinitions()) return true;
    // Lists are named in the order they are begun.
    auto const list = table.listBeingTaken();
    if (waitedFor == 0) waitedFor = list;
    if (list - waitedFor < LISTS_A_READING_WAITS_FOR) return false;
    takeRestOfDefinitions();
    return true;
}

bool TagCache::readable(NamedReading& looked, std::vector<TagElements> const& elements) {
    if (!table.takingDefinitions()) return true;
    if (auto const list = table.listBeingTaken(); looked.lookedAt != list) {
        looked.lookedAt = list;
        looked.namesComing = std::any_of(elements.begin(), elements.end(), [this](TagElements const& range) {
            return !table.defines(range.id) && table.takingDefines(range.id);
        });
    }
    return !looked.namesComing || readable(looked.waitedFor);
}

void TagCache::definitionsTaken() {
    auto const timeId = table.firstNamed(CURRENT_TIME_NAME);
    auto const versionId = table.firstNamed(RUNTIME_VERSION_NAME);

    definitionsIn = true;
    // The positions of a refresh still under way belong to the old list; the
    // new one covers every entry anyway, with its current value.
    refresh = TagTable::GlobalPosition{};
    refreshSlice();

    bool const wasTicking = !currentTimeTagDefId.empty();
    currentTimeTagDefId = timeId.value_or("");
    if (!wasTicking) emitTimeChange();

    if (versionId) writeSystemVariable(*versionId, TagValue{std::string(VersionInfo::VERSION)});
    std::vector<std::string> own;
    for (auto const* id : {&timeId, &versionId}) {
        if (*id) own.push_back(**id);
    }
    systemTags.set("tag-cache", std::move(own));
    tellTexts(true);
    for (auto& inForce : std::exchange(whenInForce, {})) inForce();
}

void TagCache::tellTexts(bool listChanged) {
    if (!textsChanged || (!listChanged && table.globalTextBytes() == textsTold)) return;
    textsTold = table.globalTextBytes();
    textsChanged(*this, listChanged);
}

void TagCache::onTagsUpdated(TagUpdateBatch const& batch) {
    if (batch) table.apply(*batch);
}

void TagCache::takeWaitingBatches() {
    for (auto const& batch : batchesIn->take()) onTagsUpdated(batch);
    boundHeldUpdates();
    tellTexts(false);
}

// Not while a slice is built: the rest of the list would start a new refresh
// under it.
void TagCache::boundHeldUpdates() {
    if (table.takingDefinitions() && table.heldUpdateBytes() > HELD_UPDATE_BYTES) takeRestOfDefinitions();
}

void TagCache::writeTags(std::vector<WriteTagRequest> requests) {
    // A write of a tag the list being taken in brings (the tag editor's
    // client writes the tag it has just created) would meet the list before
    // and be refused as unknown: the rest of the list goes in first, in one
    // step. Writes of tags in force go on between the steps, and so does the
    // refusal of an id neither list defines: a client that names such ids
    // must not make the loop take a list of 45,000 tags in one turn.
    if (table.takingDefinitions() &&
        std::any_of(requests.begin(), requests.end(), [this](WriteTagRequest const& request) {
            return !table.defines(request.id) && table.takingDefines(request.id);
        })) {
        takeRestOfDefinitions();
    }
    std::vector<TagUpdate> batch;
    TimePoint const stamp = now();
    for (auto& request : requests) {
        if (request.writer == TagWriter::Client && systemTags.contains(request.id)) {
            if (auto const note = systemTagRefusals.admit("system tag")) {
                spdlog::warn("tag-cache: write refused: tag {} is the system's own{}", quotedForLog(request.id), *note);
            }
            continue;
        }
        auto const room = WriteOrderBounds::textBytesOf(request);
        if (auto update =
                table.write(request.id, std::move(request.value), request.index, request.sessionId, stamp, room)) {
            batch.push_back(std::move(*update));
        }
    }
    if (!batch.empty()) publish(std::move(batch));
}

std::vector<Tag> TagCache::readAll(std::optional<std::uint32_t> sessionId) { return table.readAll(sessionId, now()); }

bool TagCache::readElements(std::optional<std::uint32_t> sessionId, std::vector<TagElements> const& wanted,
                            TagTable::ElementPosition& at, std::vector<Tag>& into) {
    ++stepsRead;
    return table.readElements(sessionId, wanted, at, READ_STEP_BYTES, READ_STEP_RANGES, now(), into);
}

void TagCache::onSessionClosed(std::uint32_t sessionId) { table.closeSession(sessionId, now()); }

void TagCache::publish(std::vector<TagUpdate> updates) {
    if (!tagUpdated) return;
    tagUpdated->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
}

// One turn of the loop at a time makes a slice: a release or the patience
// only wakes a refresh that waits, so that the slices never come faster than
// one per turn, whatever else the loop has to do meanwhile.
void TagCache::refreshSlice() {
    if (!refresh) return;
    auto const now = std::chrono::steady_clock::now();
    std::erase_if(slicesOut,
                  [&](SliceOut const& out) { return out.batch.expired() || now - out.since >= REFRESH_PATIENCE; });
    if (slicesOut.size() >= REFRESH_SLICES_OUT) {
        waitingForRelease = true;
        if (!patienceArmed) {
            patienceArmed = true;
            handler->callInContextTimer(static_cast<unsigned long long>(REFRESH_PATIENCE.count()), [this] {
                patienceArmed = false;
                wakeRefresh();
            });
        }
        return;
    }
    if (!tagUpdated) {
        refresh.reset();
        return;
    }
    // The last share of a slice, wherever it is let go, wakes a refresh
    // that waits for it.
    auto const released = [loop = std::weak_ptr<ServiceAsioHandler>(handler), alive = std::weak_ptr<int>(lifeToken),
                           this](std::vector<TagUpdate> const* slice) {
        delete slice;
        if (auto const target = loop.lock()) {
            target->callInContext([alive, this] {
                if (!alive.expired()) wakeRefresh();
            });
        }
    };
    auto const from = *refresh;
    std::vector<TagUpdate> updates;
    // Batches that came while the slice was built make it again with them:
    // rare, and as long as the building. A flood of them gets a few tries.
    for (int tries = 0; tries < REFRESH_SLICE_TRIES; ++tries) {
        auto late = batchesIn->take();
        if (tries > 0 && late.empty()) break;
        for (auto const& batch : late) onTagsUpdated(batch);
        *refresh = from;
        updates = table.globalUpdates(*refresh, REFRESH_SLICE_BYTES);
    }
    bool const done = table.pastGlobals(*refresh);
    if (done) refresh.reset();
    std::shared_ptr<std::vector<TagUpdate> const> batch(new std::vector<TagUpdate>(std::move(updates)), released);
    slicesOut.push_back({batch, now});
    // Queued first: a subscriber that raises costs its slice, never the
    // rest of the refresh.
    if (!done) continueRefresh();
    tagUpdated->tagsUpdated(batch);
    batch.reset();
    boundHeldUpdates();
}

void TagCache::wakeRefresh() {
    if (!waitingForRelease) return;
    waitingForRelease = false;
    continueRefresh();
}

void TagCache::continueRefresh() {
    if (refreshPosted) return;
    refreshPosted = true;
    handler->callInContext([this, alive = std::weak_ptr<int>(lifeToken)] {
        if (alive.expired()) return;
        refreshPosted = false;
        refreshSlice();
    });
}

// The table takes the element as it is published: the cache never learns
// its own changes from the batches that come back to it.
void TagCache::writeSystemVariable(std::string const& id, TagValue const& value) {
    TimePoint const stamp = now();
    // A variable defined as session-local has no global entry to hold it.
    if (!table.setFirstElement(id, value, stamp)) return;
    std::vector<TagUpdate> batch;
    batch.push_back(TagUpdate{id, "", std::nullopt, {TagFieldValue{0, value, stamp, TagState::OK}}});
    publish(std::move(batch));
}

void TagCache::emitTimeChange() {
    if (currentTimeTagDefId.empty()) return;
    auto const millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    writeSystemVariable(currentTimeTagDefId, TagValue{static_cast<double>(millis.count())});
    if (timeTickPending) return;
    timeTickPending = true;
    // The core outlives every timer: it is destroyed only after the loop has
    // stopped, and a stopped loop runs no timer.
    handler->callInContextTimer(TIME_TICK_MS, [this] {
        timeTickPending = false;
        emitTimeChange();
    });
}

}  // namespace OstrelIot::TagCache
