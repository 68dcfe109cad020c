#pragma once

// The engine's context and its one realm: made, used and destroyed on one
// thread.
#include "ReactionQueue.hpp"

#include <jsapi.h>

#include <cstddef>
#include <memory>

namespace OstrelIot::Scripter::detail {

class EngineContext {
public:
    // A context whose collected heap stops at heapLimitBytes, with its job
    // queue, its built-in code and a global object with the standard
    // classes; `privateData` is what engineOf finds for the context.
    EngineContext(std::size_t heapLimitBytes, void* privateData);
    // Destroys the context: every other root of it must be gone by then.
    ~EngineContext();
    EngineContext(EngineContext const&) = delete;
    EngineContext& operator=(EngineContext const&) = delete;

    JSContext* cx() const { return jsContext; }
    JS::PersistentRootedObject& global() const { return *globalObject; }
    ReactionQueue& reactions() const { return *reactionQueue; }

private:
    JSContext* jsContext = nullptr;
    std::unique_ptr<ReactionQueue> reactionQueue;
    std::unique_ptr<JS::PersistentRootedObject> globalObject;
};

}  // namespace OstrelIot::Scripter::detail
