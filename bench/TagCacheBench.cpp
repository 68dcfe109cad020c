// Cost of the tag value hot path: a driver batch taken into a cache of 10,000
// tags on one thread (the apply step), and the same batches published
// through the broker's proxy to 8 tag cache services, each applying them on
// its own thread, at the rate the subscribers sustain. Then the readings:
// a scalar read by id and as a range of one element, on the table and
// through the service's loop, and a screen's registration of 35,000
// elements of long arrays on a project near the element limit, in the
// loop's steps, against the whole tags it named before. Last, the tag
// editor's third list of 45,000 new tags taken into a table of 90,000 in
// the loop's steps: the longest step and the last, which puts it in force.
#include "ostrel/host/broker/BrokerTagUpdatedHandler.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "TagCache.hpp"
#include "TagTable.hpp"
#include "ostrel/core/WholeTags.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace OstrelIot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAG_COUNT = 10'000;
constexpr std::size_t SUBSCRIBERS = 8;
constexpr auto MIN_DURATION = std::chrono::seconds(1);
// The publisher never runs more than this many batches ahead of the slowest
// subscriber: a publisher that queues without bound measures how fast it can
// fill queues, not a rate the subscribers keep up with.
constexpr std::size_t MAX_AHEAD = 8;

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::vector<TagDefinition> definitions() {
    std::vector<TagDefinition> result;
    for (std::size_t i = 0; i < TAG_COUNT; ++i) {
        result.push_back(Testing::tagDefinition(fmt::format("2_{}", i), fmt::format("Tag{}", i), TagType::Numeric, 0,
                                                0.0, false, "driver-modbus"));
    }
    return result;
}

// Batches as a driver's message buffer builds them: one element per tag,
// tags spread over the whole cache; several batches so that the caches see
// changing ids and values.
std::vector<std::vector<TagUpdate>> batches(std::size_t size) {
    std::vector<std::vector<TagUpdate>> result(4);
    TimePoint const stamp = now();
    for (std::size_t b = 0; b < result.size(); ++b) {
        for (std::size_t i = 0; i < size; ++i) {
            std::size_t const tag = (i * 7919 + b * 101) % TAG_COUNT;
            result[b].push_back(TagUpdate{fmt::format("2_{}", tag),
                                          fmt::format("Tag{}", tag),
                                          std::nullopt,
                                          {TagFieldValue{0, static_cast<double>(i + b), stamp, TagState::OK}}});
        }
    }
    return result;
}

void measureApply(std::size_t batchSize, std::vector<Figure>& figures) {
    TagCache::TagTable table;
    table.setDefinitions(definitions(), now());
    auto const work = batches(batchSize);
    for (auto const& batch : work) table.apply(batch);  // warm the caches

    std::size_t elements = 0;
    std::size_t round = 0;
    auto const start = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < MIN_DURATION) {
        table.apply(work[round++ % work.size()]);
        elements += batchSize;
        elapsed = Clock::now() - start;
    }
    double const seconds = std::chrono::duration<double>(elapsed).count();
    figures.push_back({fmt::format("apply_batch_{}_updates_per_second", batchSize), elements / seconds, "updates/s"});
    figures.push_back({fmt::format("apply_batch_{}_ns_per_element", batchSize), seconds * 1e9 / elements, "ns"});
}

// The publisher's call hands every subscriber the same shared list, so its
// cost must not grow with the batch; the subscribers' work runs in parallel.
// After every MAX_AHEAD batches the publisher waits until every subscriber
// has applied them, so the rate is one the subscribers sustain.
void measureFanOut(std::size_t batchSize, std::vector<Figure>& figures) {
    std::vector<std::shared_ptr<IService>> services;
    for (std::size_t i = 0; i < SUBSCRIBERS; ++i) {
        auto service = TagCache::Service::create();
        service->start({});
        std::dynamic_pointer_cast<ITagDefinitionUpdatedHandler>(service)->tagDefinitionsUpdated(definitions());
        services.push_back(std::move(service));
    }
    std::shared_ptr<ITagUpdatedHandler> proxy = std::make_shared<SystemService::BrokerTagUpdatedHandler>();
    createBrokerService(services, proxy);
    // Every subscriber has run all the work queued before this query.
    auto const drain = [&] {
        for (auto const& service : services) service->currentConfig();
    };

    std::vector<TagUpdateBatch> work;
    for (auto& batch : batches(batchSize)) {
        work.push_back(std::make_shared<std::vector<TagUpdate> const>(std::move(batch)));
    }
    for (auto const& batch : work) proxy->tagsUpdated(batch);
    drain();

    std::size_t published = 0;
    auto publishing = Clock::duration::zero();
    auto const start = Clock::now();
    while (Clock::now() - start < MIN_DURATION) {
        auto const before = Clock::now();
        proxy->tagsUpdated(work[published++ % work.size()]);
        publishing += Clock::now() - before;
        if (published % MAX_AHEAD == 0) drain();
    }
    drain();
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const elements = static_cast<double>(published * batchSize);
    for (auto const& service : services) service->stop();

    figures.push_back({fmt::format("fanout_batch_{}_publish_ns_per_batch", batchSize),
                       std::chrono::duration<double, std::nano>(publishing).count() / published, "ns"});
    figures.push_back({fmt::format("fanout_batch_{}_element_updates_per_second", batchSize),
                       elements * SUBSCRIBERS / seconds, "updates/s"});
    figures.push_back({fmt::format("fanout_batch_{}_ns_per_element", batchSize), seconds * 1e9 / elements, "ns"});
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr std::size_t ARRAYS = 15;
constexpr std::uint32_t ARRAY_ELEMENTS = 65'536;

// The scalars above and 15 arrays of 65,536 elements: 993,040 elements.
std::vector<TagDefinition> nearTheLimit() {
    auto result = definitions();
    for (std::size_t i = 0; i < ARRAYS; ++i) {
        result.push_back(Testing::tagDefinition(fmt::format("3_{}", i), fmt::format("Trace{}", i), TagType::Numeric,
                                                ARRAY_ELEMENTS, 0.0, false, "driver-modbus"));
    }
    return result;
}

std::size_t bytesOf(std::vector<Tag> const& tags) {
    std::size_t bytes = 0;
    for (auto const& tag : tags) {
        for (auto const& value : tag.values) bytes += TagCache::TagTable::elementBytes(value);
    }
    return bytes;
}

// Whole tags by id in one turn of the loop, as the cache read them before a
// read by id went in the steps of a read of elements.
std::vector<Tag> readWholeInOneTurn(TagCache::TagTable& table, std::vector<std::string> const& ids) {
    std::vector<Tag> read;
    TagCache::TagTable::ElementPosition at;
    auto const all = std::numeric_limits<std::size_t>::max();
    table.readElements(std::nullopt, wholeTags(ids), at, all, all, now(), read);
    return read;
}

// A scalar read as the alert notifier or a script makes it: by id, and as
// the range of its one element. Rounds of each in turn, the median taken.
void measureScalarReads(std::vector<Figure>& figures) {
    TagCache::TagTable table;
    table.setDefinitions(nearTheLimit(), now());
    std::vector<std::string> const ids{"2_4711"};
    std::vector<TagElements> const elements{{"2_4711", 0, 1}};
    constexpr std::size_t CALLS = 100'000;
    std::vector<double> byId, byRange;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < CALLS; ++i) {
            if (readWholeInOneTurn(table, ids).size() != 1) std::abort();
        }
        byId.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / CALLS);
        start = Clock::now();
        for (std::size_t i = 0; i < CALLS; ++i) {
            std::vector<Tag> read;
            TagCache::TagTable::ElementPosition at;
            table.readElements(std::nullopt, elements, at, TagCache::TagCache::READ_STEP_BYTES,
                               TagCache::TagCache::READ_STEP_RANGES, now(), read);
            if (read.size() != 1) std::abort();
        }
        byRange.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / CALLS);
    }
    figures.push_back({"table_read_scalar_by_id_ns", median(byId), "ns"});
    figures.push_back({"table_read_scalar_as_range_ns", median(byRange), "ns"});

    auto service = TagCache::Service::create();
    service->start({});
    std::dynamic_pointer_cast<ITagDefinitionUpdatedHandler>(service)->tagDefinitionsUpdated(nearTheLimit());
    auto& cache = dynamic_cast<ITagCacheService&>(*service);
    cache.readAll(std::nullopt);
    constexpr std::size_t QUERIES = 20'000;
    byId.clear();
    byRange.clear();
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < QUERIES; ++i) cache.read(std::nullopt, ids);
        byId.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / QUERIES);
        start = Clock::now();
        for (std::size_t i = 0; i < QUERIES; ++i) cache.readElements(std::nullopt, elements);
        byRange.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / QUERIES);
    }
    service->stop();
    figures.push_back({"service_read_scalar_by_id_ns", median(byId), "ns"});
    figures.push_back({"service_read_scalar_as_range_ns", median(byRange), "ns"});
}

// A screen of 35,000 elements spread over the arrays (one in 28), as the
// operator server reads them, each step timed as the loop would run it;
// and the whole arrays, read in one turn, as before.
void measureRegistration(std::vector<Figure>& figures) {
    TagCache::TagTable table;
    table.setDefinitions(nearTheLimit(), now());
    std::vector<TagElements> wanted;
    std::vector<std::string> ids;
    constexpr std::size_t SHOWN = 35'000;
    for (std::size_t array = 0; array < ARRAYS; ++array) {
        ids.push_back(fmt::format("3_{}", array));
        for (std::size_t k = array; k < SHOWN; k += ARRAYS) {
            wanted.push_back({ids.back(), static_cast<std::uint32_t>((k / ARRAYS) * 28 % ARRAY_ELEMENTS), 1});
        }
    }
    std::vector<double> longest, total, steps;
    std::size_t bytes = 0;
    std::vector<double> whole;
    std::size_t wholeBytes = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<Tag> read;
        TagCache::TagTable::ElementPosition at;
        double most = 0, sum = 0;
        std::size_t taken = 0;
        for (bool done = false; !done; ++taken) {
            auto const start = Clock::now();
            done = table.readElements(std::nullopt, wanted, at, TagCache::TagCache::READ_STEP_BYTES,
                                      TagCache::TagCache::READ_STEP_RANGES, now(), read);
            double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            most = std::max(most, ms);
            sum += ms;
        }
        longest.push_back(most);
        total.push_back(sum);
        steps.push_back(static_cast<double>(taken));
        bytes = bytesOf(read);
        auto const start = Clock::now();
        auto const tags = readWholeInOneTurn(table, ids);
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        wholeBytes = bytesOf(tags);
    }
    figures.push_back({"registration_35000_steps", median(steps), "steps"});
    figures.push_back({"registration_35000_longest_step_ms", median(longest), "ms"});
    figures.push_back({"registration_35000_all_steps_ms", median(total), "ms"});
    figures.push_back({"registration_35000_bytes_copied", static_cast<double>(bytes), "bytes"});
    figures.push_back({"registration_35000_as_whole_tags_one_turn_ms", median(whole), "ms"});
    figures.push_back({"registration_35000_as_whole_tags_bytes_copied", static_cast<double>(wholeBytes), "bytes"});
}

// A list of 45,000 new tags taken in as the cache takes it, each step timed;
// the first question whether it defines an id, which indexes the list (a
// client's write of an unknown id during the take-in asks it); and the whole
// list in one step, as a write of one of its tags takes the rest.
void measureTakeIn(std::vector<Figure>& figures) {
    constexpr std::size_t NEW_TAGS = 45'000;
    std::vector<TagDefinition> definitions;
    for (std::size_t i = 0; i < NEW_TAGS; ++i) {
        definitions.push_back(
            Testing::tagDefinition(fmt::format("4_{}", i), fmt::format("New{}", i), TagType::Numeric));
    }
    auto const list = makeTagDefinitionList(std::move(definitions));
    auto const all = std::numeric_limits<std::size_t>::max();
    std::vector<double> longest, index, whole;
    for (int round = 0; round < 5; ++round) {
        TagCache::TagTable stepped;
        stepped.beginDefinitions(list);
        double most = 0;
        for (bool done = false; !done;) {
            auto const start = Clock::now();
            done = stepped.takeDefinitions(TagCache::TagCache::DEFINITIONS_PER_STEP,
                                           TagCache::TagCache::ELEMENTS_PER_STEP, now());
            most = std::max(most, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        longest.push_back(most);
        TagCache::TagTable asked;
        asked.beginDefinitions(list);
        auto start = Clock::now();
        if (asked.takingDefines("9_999")) std::abort();
        index.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        asked.takeDefinitions(all, all, now());
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    figures.push_back({"takein_45000_longest_step_ms", median(longest), "ms"});
    figures.push_back({"takein_45000_first_unknown_id_question_ms", median(index), "ms"});
    figures.push_back({"takein_45000_in_one_step_ms", median(whole), "ms"});
}

// Ids as the tag definition store makes them: 36 characters in no order.
std::string madeId(std::size_t i) {
    std::uint64_t mixed = (i + 1) * 0x9E3779B97F4A7C15ull;
    mixed ^= mixed >> 29;
    return fmt::format("{:016x}-{:04x}-4{:03x}-{:012x}", mixed, i & 0xffff, (i >> 4) & 0xfff, i);
}

void measureIndexAndTakeIn(std::vector<Figure>& figures) {
    constexpr std::size_t HELD = 90'000;
    constexpr std::size_t ADDED = 45'000;
    std::vector<TagDefinition> held;
    for (std::size_t i = 0; i < HELD; ++i) {
        held.push_back(Testing::tagDefinition(madeId(i), fmt::format("Posted{:06}", i), TagType::Numeric));
    }
    auto grown = held;
    for (std::size_t i = HELD; i < HELD + ADDED; ++i) {
        grown.push_back(Testing::tagDefinition(madeId(i), fmt::format("Posted{:06}", i), TagType::Numeric));
    }
    std::vector<double> longest;
    std::vector<double> last;
    std::vector<double> begun;
    for (int round = 0; round < 5; ++round) {
        TagCache::TagTable table;
        table.setDefinitions(held, now());
        auto const list = makeTagDefinitionList(grown);
        auto const beginning = Clock::now();
        table.beginDefinitions(list);
        begun.push_back(std::chrono::duration<double, std::milli>(Clock::now() - beginning).count());
        double most = 0;
        double final = 0;
        for (bool done = false; !done;) {
            auto const start = Clock::now();
            done = table.takeDefinitions(TagCache::TagCache::DEFINITIONS_PER_STEP,
                                         TagCache::TagCache::ELEMENTS_PER_STEP, now());
            final = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            most = std::max(most, final);
        }
        longest.push_back(most);
        last.push_back(final);
    }
    // What each subscriber's index of that list costs its loop, sorting
    // the list itself or taking the order the store's list carries.
    std::vector<double> sorted;
    std::vector<double> carried;
    auto const plain = makeTagDefinitionList(grown);
    auto const indexed = TagDefinitionIndex::indexed(grown);
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        TagDefinitionIndex const bySort(plain);
        sorted.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        TagDefinitionIndex const byOrder(indexed);
        carried.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (bySort.size() != byOrder.size()) fmt::print("the indexes differ\n");
    }
    figures.push_back({"take_in_45000_of_135000_begin_ms", median(begun), "ms"});
    figures.push_back({"index_of_135000_sorted_ms", median(sorted), "ms"});
    figures.push_back({"index_of_135000_carried_ms", median(carried), "ms"});
    figures.push_back({"take_in_45000_of_135000_longest_step_ms", median(longest), "ms"});
    figures.push_back({"take_in_45000_of_135000_last_step_ms", median(last), "ms"});
}

}  // namespace

int main() {
    std::vector<Figure> figures;
    for (std::size_t size : {1'000u, 10'000u}) measureApply(size, figures);
    for (std::size_t size : {1'000u, 10'000u}) measureFanOut(size, figures);
    figures.push_back({"fanout_subscribers", static_cast<double>(SUBSCRIBERS), "services"});
    measureScalarReads(figures);
    measureRegistration(figures);
    measureTakeIn(figures);
    measureIndexAndTakeIn(figures);
    for (auto const& f : figures) fmt::print("{}: {:.1f} {}\n", f.name, f.value, f.unit);
}
