#include "EngineContext.hpp"

#include "ostrel/script-engine/ScriptInterop.hpp"

#include <js/Context.h>
#include <jsfriendapi.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace OstrelIot::Scripter::detail {

namespace {

// The engine is initialised once per process and shut down when the process
// ends (it cannot be initialised again after a shutdown); its helper threads
// must be gone before its static locks are destroyed.
void initEngineOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!JS_Init()) ScriptInterop::fatal(1);
        std::atexit([] { JS_ShutDown(); });
    });
}

// How far the engine's heap may grow past what its last collection kept
// before it collects again, in percent.
constexpr std::uint32_t HEAP_GROWTH_PERCENT = 150;

JSClass const globalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The engine measures its recursion against the thread's stack: give it the
// stack of the calling thread less a margin for native frames.
std::size_t threadStackQuota() {
    std::size_t size = 8u << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        std::size_t stackSize = 0;
        if (pthread_attr_getstacksize(&attributes, &stackSize) == 0 && stackSize > 0) size = stackSize;
        pthread_attr_destroy(&attributes);
    }
    return size - std::max<std::size_t>(size / 4, 64u << 10);
}

}  // namespace

EngineContext::EngineContext(std::size_t heapLimitBytes, void* privateData) {
    initEngineOnce();
    jsContext = JS_NewContext(heapLimitBytes);
    if (jsContext == nullptr) throw std::runtime_error("scripter: the script engine context cannot be created");
    // A failure below leaves no constructed object behind to clean up.
    auto fail = [this](char const* text) {
        reactionQueue.reset();
        JS_DestroyContext(jsContext);
        throw std::runtime_error(text);
    };
    JS_SetContextPrivate(jsContext, privateData);
    // The engine's own limit: an allocation in its collected heap past it
    // fails at once, within the statement that makes it.
    JS_SetGCParameter(
        jsContext, JSGC_MAX_BYTES,
        static_cast<std::uint32_t>(std::min<std::size_t>(heapLimitBytes, std::numeric_limits<std::uint32_t>::max())));
    // What the engine's things hold beside its collected heap (the contents
    // of long texts above all) brings on a collection once it passes a
    // sixteenth of the limit, not the engine's default of several tens of
    // MiB: calls with long texts (each the call's text, the text parsed from
    // it and the script's copies) would otherwise leave their garbage up to
    // nearly the whole limit before the engine collects, and the process
    // keeps the peak.
    JS_SetGCParameter(jsContext, JSGC_MALLOC_THRESHOLD_BASE,
                      static_cast<std::uint32_t>(std::max<std::size_t>(heapLimitBytes / 16 >> 20, 1)));
    // After a collection the engine lets its heap grow to what the
    // collection kept times a growth factor before it collects again; its
    // own factor for a small heap that is collected often (as the runs of
    // cyclic tasks make it) is 3. A script that keeps one buffer and makes
    // the next in each run then held both for the whole run: the old one
    // is garbage from the moment the script lets it go, but nothing
    // collected it before the run ended. At 1.5 the new buffer brings on a
    // collection at the engine's next interrupt check, before the script
    // fills it, and the guard looks at the heap after it.
    for (auto const key : {JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH,
                           JSGC_LOW_FREQUENCY_HEAP_GROWTH}) {
        JS_SetGCParameter(jsContext, key, HEAP_GROWTH_PERCENT);
    }
    JS_SetNativeStackQuota(jsContext, threadStackQuota());
    // Promise reactions of a run are run before the run ends, under its
    // guards (ScriptInterop's runGuarded).
    reactionQueue = std::make_unique<ReactionQueue>(jsContext);
    JS::SetJobQueue(jsContext, reactionQueue.get());
    if (!JS::InitSelfHostedCode(jsContext)) fail("scripter: the script engine cannot initialise its built-in code");
    JS::RealmOptions options;
    JS::RootedObject global(jsContext,
                            JS_NewGlobalObject(jsContext, &globalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (global == nullptr) fail("scripter: the script engine cannot create its global object");
    {
        JSAutoRealm realm(jsContext, global);
        if (!JS::InitRealmStandardClasses(jsContext))
            fail("scripter: the script engine cannot create its standard classes");
    }
    globalObject = std::make_unique<JS::PersistentRootedObject>(jsContext, global);
}

EngineContext::~EngineContext() {
    globalObject.reset();
    reactionQueue.reset();
    JS_DestroyContext(jsContext);
}

}  // namespace OstrelIot::Scripter::detail
