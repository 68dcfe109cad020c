// What the largest request bodies the tag editor takes cost its loop, which
// also carries the HTTPS server, every feed and the live values' pushes: a
// POST of tag definitions and a PUT of a tag's values, each as large as the
// server's body limit (16 MiB), on a project of the example's size (48 tags)
// and on one near the element limit (the same plus fifteen internal arrays of
// 65,536 elements). Both bodies are refused once read (a definition past
// the bound on elements, more values than a tag holds), so that what is
// measured is the reading and checking, not the store. On the example's
// project the same list without that last definition is then created (about
// 123,000 definitions, within the bound on elements): what the store's
// taking in of a large list costs, to its answer and to the loop meanwhile.
// Measured: each request's time to its answer, and the
// answer time of GET "/api/drivers" (a request that needs nothing but the
// editor's loop) asked every 5 ms meanwhile, against the same request alone
// and against the same body sent to a path without a route.
#include "TagEditorBenchHost.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BenchHost.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Bench;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr std::size_t EXAMPLE_TAGS = 48;
constexpr int ARRAYS = 15;
constexpr std::uint32_t ARRAY_SIZE = 65'536;
// Just below the server's body limit.
constexpr std::size_t BODY_BYTES = 16 * 1024 * 1024 - 4096;
constexpr auto PROBE_PERIOD = 5ms;

using Clock = std::chrono::steady_clock;

// Pieces repeated between a head and a tail up to the body size.
std::string body(std::string const& head, std::string const& piece, std::string const& tail) {
    std::string text = head;
    text.reserve(BODY_BYTES);
    while (text.size() + piece.size() + 1 + tail.size() < BODY_BYTES) {
        if (text.size() > head.size()) text += ',';
        text += piece;
    }
    return text + tail;
}

struct Figures {
    double requestMs = 0;
    double probeMax = 0;
    double probeMedian = 0;
};

Figures measure(std::uint16_t port, std::string const& method, std::string const& path, std::string const& text) {
    TagEditorClient prober(port);
    std::atomic<bool> running{true};
    std::vector<double> during;
    std::thread probing([&] {
        while (running) {
            auto const start = Clock::now();
            prober.send("GET", "/api/drivers");
            if (running) during.push_back(milliseconds(Clock::now() - start));
            std::this_thread::sleep_until(start + PROBE_PERIOD);
        }
    });
    TagEditorClient sender(port);
    auto const start = Clock::now();
    sender.send(method, path, text);
    Figures figures;
    figures.requestMs = milliseconds(Clock::now() - start);
    running = false;
    probing.join();
    std::sort(during.begin(), during.end());
    figures.probeMax = during.empty() ? figures.requestMs : during.back();
    figures.probeMedian = during.empty() ? figures.requestMs : during[during.size() / 2];
    return figures;
}

}  // namespace

int main() {
    OstrelIot::limitHeapArenas();
    std::string const definitions = body(
        "[",
        R"({"id":"","name":"Created","arraySize":0,"type":"Numeric","ioType":"Merker","defaultValue":1.0,"driver":"Merker"})",
        // The last definition passes the bound on elements: the whole list is
        // read and checked, then refused, and the store creates nothing.
        R"(,{"id":"","name":"TooLong","arraySize":65537,"type":"Numeric","ioType":"Merker","defaultValue":1.0,"driver":"Merker"}])");
    std::string accepted = definitions.substr(0, definitions.rfind(",{\"id\"")) + "]";
    auto const acceptedCount = static_cast<std::size_t>(std::count(accepted.begin(), accepted.end(), '{'));
    std::string const values = body(R"({"id":"2_0","values":[)", R"({"value":1.5})", "]}");

    for (bool const large : {false, true}) {
        SystemService::Testing::BenchHost bench;
        auto cache = TagCache::Service::create();
        auto store = TagDefinitionStore::Service::create();
        auto editor = TagEditorWebserver::Service::create();
        bench.startBroker({cache, store, editor});
        cache->start({});
        store->start({});
        auto tags = SystemService::Testing::numericBenchTags(EXAMPLE_TAGS + (large ? ARRAYS : 0));
        if (large) {
            for (int i = 0; i < ARRAYS; ++i) tags[EXAMPLE_TAGS + static_cast<std::size_t>(i)].arraySize = ARRAY_SIZE;
        }
        bench.broker()->getTagDefinitionService()->setTagDefinitions(tags);
        editor->start({{"httpPort", 0}});
        auto const port = static_cast<TagEditorWebserver::Service&>(*editor).httpPort();
        bench.broker()->getTagCacheService()->readAll(std::nullopt);

        TagEditorClient alone(port);
        std::vector<double> times;
        for (int i = 0; i < 50; ++i) {
            auto const start = Clock::now();
            alone.send("GET", "/api/drivers");
            times.push_back(milliseconds(Clock::now() - start));
        }
        std::sort(times.begin(), times.end());

        auto const project = large ? "near_limit" : "example";
        // The same body to a path without a route: what the web layer's
        // reading of it costs the loop, whatever the route does.
        auto const unrouted = measure(port, "POST", "/api/nothing", definitions);
        auto const created = measure(port, "POST", "/api/tagDefinition", definitions);
        auto const written = measure(port, "PUT", large ? "/api/tags/2_48" : "/api/tags/2_0", values);
        // Near the limit the list would pass the bound on elements.
        Figures taken;
        if (!large) taken = measure(port, "POST", "/api/tagDefinition", accepted);
        editor->stop();
        store->stop();
        cache->stop();
        fmt::print("{}: definitions body {} bytes, values body {} bytes\n", project, definitions.size(), values.size());
        fmt::print("{}_probe_alone_median: {:.2f} ms\n", project, times[times.size() / 2]);
        fmt::print("{}_probe_during_unrouted_post_max: {:.1f} ms\n", project, unrouted.probeMax);
        fmt::print("{}_post_definitions_time: {:.0f} ms\n", project, created.requestMs);
        fmt::print("{}_probe_during_post_max: {:.1f} ms\n", project, created.probeMax);
        fmt::print("{}_probe_during_post_median: {:.1f} ms\n", project, created.probeMedian);
        fmt::print("{}_put_values_time: {:.0f} ms\n", project, written.requestMs);
        fmt::print("{}_probe_during_put_max: {:.1f} ms\n", project, written.probeMax);
        fmt::print("{}_probe_during_put_median: {:.1f} ms\n", project, written.probeMedian);
        if (!large) {
            fmt::print("{}: accepted list of {} definitions, {} bytes\n", project, acceptedCount, accepted.size());
            fmt::print("{}_post_accepted_definitions_time: {:.0f} ms\n", project, taken.requestMs);
            fmt::print("{}_probe_during_accepted_post_max: {:.1f} ms\n", project, taken.probeMax);
            fmt::print("{}_probe_during_accepted_post_median: {:.1f} ms\n", project, taken.probeMedian);
        }
    }
    return 0;
}
