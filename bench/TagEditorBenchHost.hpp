#pragma once

// The tag cache and one tag editor server on a bench host, the editor on a
// port the system picks, with the given definitions already in the cache:
// what the tag editor's benchmarks measure against; and their client.

#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BenchHost.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Bench {

// One kept-alive connection to the tag editor server, a request at a time.
struct TagEditorClient {
    explicit TagEditorClient(std::uint16_t port) : socket(context) {
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    std::string send(std::string const& method, std::string const& path, std::string const& body = {}) {
        auto head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty()) {
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return SystemService::Testing::keptAliveRoundTrip(socket, head + "\r\n" + body);
    }
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket;
};

inline double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

class TagEditorBenchHost {
public:
    // `others` run on the same broker, started before the definitions come.
    explicit TagEditorBenchHost(std::vector<TagDefinition> const& definitions,
                                std::vector<std::shared_ptr<IService>> others = {})
        : others(std::move(others)) {
        std::vector<std::shared_ptr<IService>> services{cache, editor};
        services.insert(services.end(), this->others.begin(), this->others.end());
        host.startBroker(services);
        for (auto const& other : this->others) other->start({});
        cache->start({});
        editor->start({{"httpPort", 0}});
        port = static_cast<TagEditorWebserver::Service&>(*editor).httpPort();
        host.broker()->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
        // The cache takes a list in steps and answers from the list before
        // until its last: the definitions are in once it holds the last one.
        if (definitions.empty()) return;
        std::vector<TagElements> const last{{definitions.back().id, 0, 1}};
        while (host.broker()->getTagCacheService()->readElements(std::nullopt, last).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TagEditorBenchHost() {
        for (auto const& other : others) other->stop();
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

private:
    std::vector<std::shared_ptr<IService>> const others;
};

}  // namespace OstrelIot::Bench
