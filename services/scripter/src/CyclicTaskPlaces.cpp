/*
 * Hands out places for operators' cyclic tasks, bounded per session, per address group and in all.
 * take checks and counts under one lock and returns a shared pointer whose deleter calls release,
 * so callers give a place back just by dropping it.
 */
#include "CyclicTaskPlaces.hpp"

#include <fmt/format.h>

namespace OstrelIot::Scripter {

CyclicTaskPlaces::Taken CyclicTaskPlaces::take(std::string identity, SessionId session,
                                               std::string const& addressGroup) {
    auto& s = *state;
    std::lock_guard lock(s.mutex);
    // A duplicate gets neither a place nor a reason, which sets it apart from a refusal.
    if (s.identities.contains(identity)) return {};
    // Looked up without operator[], which would leave zero entries behind for refused sessions.
    auto const inSession = s.sessions.contains(session) ? s.sessions.at(session) : 0;
    auto const inGroup = s.groups.contains(addressGroup) ? s.groups.at(addressGroup) : 0;
    if (inSession >= MAX_PER_SESSION) {
        return {nullptr, fmt::format("{} cyclic tasks run in that session already", MAX_PER_SESSION)};
    }
    if (inGroup >= MAX_PER_ADDRESS_GROUP) {
        return {nullptr, fmt::format("{} cyclic tasks of screens of that address run already", MAX_PER_ADDRESS_GROUP)};
    }
    if (s.total + s.project >= MAX_IN_ALL) return {nullptr, fmt::format("{} cyclic tasks run already", MAX_IN_ALL)};
    ++s.total;
    ++s.sessions[session];
    ++s.groups[addressGroup];
    // Copied here, before the deleter below takes the string itself.
    s.identities.insert(identity);
    // The place goes back when its last holder (the queued start, then the
    // task) lets it go, on whatever thread that is.
    auto const place = std::make_shared<int const>(0);
    return {std::shared_ptr<void const>(place.get(),
                                        [held = place, keeper = state, identity = std::move(identity), session,
                                         group = addressGroup](void const*) { keeper->release(identity, session, group); }),
            {}};
}

// Takes the lock itself, so the last holder must not let go while holding it. Counters that reach
// zero are erased, keeping the maps to sessions and groups with places.
void CyclicTaskPlaces::State::release(std::string const& identity, SessionId session, std::string const& group) {
    std::lock_guard lock(mutex);
    identities.erase(identity);
    if (total > 0) --total;
    if (auto found = sessions.find(session); found != sessions.end() && --found->second == 0) sessions.erase(found);
    if (auto found = groups.find(group); found != groups.end() && --found->second == 0) groups.erase(found);
}

// A higher count takes no place away; it only weighs on later calls of take.
void CyclicTaskPlaces::setProjectTasks(std::size_t count) {
    std::lock_guard lock(state->mutex);
    state->project = count;
}

// Operators' places only; project tasks are not included.
std::size_t CyclicTaskPlaces::held() const {
    std::lock_guard lock(state->mutex);
    return state->total;
}

}  // namespace OstrelIot::Scripter
