#pragma once

// The tag cache and one tag editor server on a bench host, the editor on a
// port the system picks, with the given definitions already in the cache:
// what the tag editor's benchmarks measure against.

#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BenchHost.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace OstrelIot::Bench {

class TagEditorBenchHost {
public:
    explicit TagEditorBenchHost(std::vector<TagDefinition> const& definitions) {
        host.startBroker({cache, editor});
        cache->start({});
        editor->start({{"httpPort", 0}});
        port = static_cast<TagEditorWebserver::Service&>(*editor).httpPort();
        host.broker()->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
        // A read through the cache's loop: the definitions are in once it answers.
        host.broker()->getTagCacheService()->readAll(std::nullopt);
    }
    ~TagEditorBenchHost() {
        editor->stop();
        cache->stop();
    }
    TagEditorBenchHost(TagEditorBenchHost const&) = delete;
    TagEditorBenchHost& operator=(TagEditorBenchHost const&) = delete;

    std::shared_ptr<SystemService::Broker> const& broker() const { return host.broker(); }

    SystemService::Testing::BenchHost host;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> editor = TagEditorWebserver::Service::create();
    std::uint16_t port = 0;
};

}  // namespace OstrelIot::Bench
