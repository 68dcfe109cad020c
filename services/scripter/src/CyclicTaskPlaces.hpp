#pragma once

#include "ScriptTypes.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace OstrelIot::Scripter {

// The places of operators' cyclic tasks. Every one runs each cycle on the
// one scripter thread: a client that holds many takes the engine's time
// from the project's tasks and from every other screen's. A place is taken
// when the start is asked, on the caller's thread, so that the caller learns
// of a refusal and can say why; the task holds it until it ends (a stop, its
// session's end, a refusal of the engine, a new project), and so does the
// queued start until the task takes it over.
//
// Bounds: MAX_PER_SESSION a session, MAX_PER_ADDRESS_GROUP an address group
// (addressGroupOf: a client with many sessions, or many addresses of its
// /64, holds no more), MAX_IN_ALL in all, where the project's own cyclic
// tasks hold places too (the engine counts them in all, and would refuse a
// start this answered as taken). A start of a task that holds its place
// already (the same picture, script and session) takes none: the engine
// ignores it. Safe from any thread.
class CyclicTaskPlaces {
public:
    // The same as the pool's own bounds.
    static constexpr std::size_t MAX_PER_SESSION = 16;
    static constexpr std::size_t MAX_IN_ALL = 256;
    // A screen runs one or two scripts of its picture; the example starts
    // none. Four leave room for a few screens behind one address (a NAT).
    static constexpr std::size_t MAX_PER_ADDRESS_GROUP = 4;

    struct Taken {
        // Held by the task as long as it lives; none for a task that holds
        // its place already, or for a refusal.
        std::shared_ptr<void const> place;
        // Why the start is refused; empty when it is not.
        std::string refusal;
    };
    // `identity` is the task's ("<name>_<script>_<session>").
    Taken take(std::string identity, SessionId session, std::string const& addressGroup);

    std::size_t held() const;

    // The cyclic tasks of the project's task list, which hold places of the
    // whole engine (MAX_IN_ALL) from now on; a new list takes the place of
    // the count before. Starts that hold places already keep them.
    void setProjectTasks(std::size_t count);

private:
    struct State {
        mutable std::mutex mutex;
        std::size_t total = 0;
        std::size_t project = 0;
        std::unordered_map<SessionId, std::size_t> sessions;
        std::unordered_map<std::string, std::size_t> groups;
        std::unordered_set<std::string> identities;
        void release(std::string const& identity, SessionId session, std::string const& group);
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace OstrelIot::Scripter
