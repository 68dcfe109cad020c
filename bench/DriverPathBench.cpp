// The whole road of a driver value: a synthetic polling driver reports
// 10,000 changing numeric elements per poll; the driver base filters them,
// the bridge scales, range-checks and filters them, the message buffer
// batches them, the broker hands the batches to the tag cache, which applies
// them on its own thread. Everything runs inside the program's own host (its
// service store starts the driver on the tag definition store's
// announcement). Measured from the first poll until the tag cache holds the
// last poll's values: element updates per second, and process CPU time (all
// threads) per element.
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/driver/DriverServiceBase.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-definition-store/Service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ELEMENTS_PER_POLL = 10'000;
constexpr int POLLS = 600;

// One run's shape: how the 10,000 elements are spread over tags.
struct Shape {
    std::string name;
    int tags;
    int elementsPerTag;
};

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the bench and its driver share.
struct Run {
    Shape shape;
    std::atomic<bool> registered{false};
    std::atomic<bool> go{false};
    std::atomic<int> polls{0};
    Clock::time_point firstPoll{};
    double firstPollCpu = 0;
};
Run* current = nullptr;

// Device values 0..10000 scaled into 0..1000; every poll moves every element.
class SyntheticDriver : public PollDriver {
public:
    explicit SyntheticDriver(std::shared_ptr<IDriverLogger> logger) : PollDriver(std::move(logger)), run(*current) {
        for (int tag = 0; tag < run.shape.tags; ++tag) ids.push_back(fmt::format("2_{}", tag));
    }
    std::string version() override { return "1"; }
    std::string name() override { return "synthetic"; }

protected:
    void stopAsync() override {}
    bool writeAsync(std::string const&, ::TagValue const&, std::int32_t) override { return false; }
    void onTagDefinitionsRegistered() override {
        if (static_cast<int>(getRegisteredTagDefinitions().size()) == run.shape.tags) run.registered = true;
    }
    void readAsync() override {
        if (!run.go || run.polls >= POLLS) return;
        auto const poll = run.polls.load();
        if (poll == 0) {
            run.firstPoll = Clock::now();
            run.firstPollCpu = processCpuSeconds();
        }
        for (int tag = 0; tag < run.shape.tags; ++tag) {
            if (run.shape.elementsPerTag == 1) {
                notifyTagUpdatedListeners(TagUpdatedMessage{ids[tag], ::TagValue(value(poll, tag, 0)), 0,
                                                            ::TagState::OK, std::nullopt, false});
            } else {
                std::vector<double> values(run.shape.elementsPerTag);
                for (int element = 0; element < run.shape.elementsPerTag; ++element) {
                    values[element] = value(poll, tag, element);
                }
                notifyTagUpdatedListeners(
                    TagUpdatedMessage{ids[tag], ::TagValue(std::move(values)), 0, ::TagState::OK, std::nullopt, false});
            }
        }
        ++run.polls;
    }

private:
    static double value(int poll, int tag, int element) { return (poll * 7 + tag + element) % 10'000; }

    Run& run;
    std::vector<std::string> ids;
};

class SyntheticService : public DriverServiceBase<SyntheticDriver> {
public:
    std::string serviceName() const override { return "driver-synthetic"; }
    ConfigurationMap defaultConfig() const override { return {{"bufferTime", 100.0}, {"PollInterval", "0"}}; }
};

class ListLoader : public SystemService::IServiceLoader {
public:
    explicit ListLoader(std::vector<std::shared_ptr<IService>> services) : services(std::move(services)) {}
    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return services; }

private:
    std::vector<std::shared_ptr<IService>> services;
};

std::vector<TagDefinition> definitions(Shape const& shape) {
    std::vector<TagDefinition> result;
    for (int tag = 0; tag < shape.tags; ++tag) {
        TagDefinition definition;
        definition.id = fmt::format("2_{}", tag);
        definition.name = fmt::format("Synthetic{}", tag);
        definition.arraySize = static_cast<std::uint32_t>(shape.elementsPerTag);
        definition.ioType = OstrelIot::IOType::Input;
        definition.driver = "driver-synthetic";
        definition.numericValue = TagDefinitionNumericValues{0, 1000, 0, 10'000, 0};
        result.push_back(std::move(definition));
    }
    return result;
}

template <class Condition>
void waitFor(Condition condition, char const* what) {
    auto const end = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > end) {
            fmt::print(stderr, "timed out waiting for {}\n", what);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void measure(Shape const& shape, std::vector<Figure>& figures) {
    // The host's folders and files go to a scratch HOME of this run: the
    // tag cache keeps the size of an entry it already has.
    auto const home =
        std::filesystem::temp_directory_path() / fmt::format("ostrel-bench-{}-{}", ::getpid(), shape.name);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    Run run{shape};
    current = &run;

    auto tagCache = TagCache::Service::create();
    auto definitionStore = TagDefinitionStore::Service::create();
    auto driver = std::make_shared<SyntheticService>();
    auto host = SystemService::composeHost(
        std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
        std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{definitionStore, tagCache, driver}));
    auto const services = host.serviceStore->load({});
    host.systemService->setBrokerInServices(services);
    host.broker->start(services);
    host.serviceStore->start();

    host.broker->getTagDefinitionService()->setTagDefinitions(definitions(shape));
    waitFor([&] { return run.registered.load(); }, "the driver's registration");
    // The store's own work (writing "TagsRuntime.json") is done once it has
    // answered a query; it must not count against the measured path.
    host.broker->getTagDefinitionService()->getTagDefinitions();
    run.go = true;
    waitFor([&] { return run.polls >= POLLS; }, "the polls");

    // The cache has applied the last poll once its last tag shows it.
    auto const cache = host.broker->getTagCacheService();
    double const lastRaw = (static_cast<double>(POLLS - 1) * 7 + shape.tags - 1 + shape.elementsPerTag - 1);
    double const expected = static_cast<double>(static_cast<long>(lastRaw) % 10'000) / 10.0;
    waitFor(
        [&] {
            for (auto const& tag : cache->readAll(std::nullopt)) {
                if (tag.id == fmt::format("2_{}", shape.tags - 1)) {
                    auto const& last = tag.values.back().value;
                    return last.isNumber() && std::abs(last.get<double>() - expected) < 1e-9;
                }
            }
            return false;
        },
        "the tag cache");
    auto const seconds = std::chrono::duration<double>(Clock::now() - run.firstPoll).count();
    auto const cpu = processCpuSeconds() - run.firstPollCpu;
    host.serviceStore->stop();
    std::filesystem::remove_all(home);

    double const elements = static_cast<double>(POLLS) * ELEMENTS_PER_POLL;
    figures.push_back({fmt::format("{}_element_updates_per_second", shape.name), elements / seconds, "updates/s"});
    figures.push_back({fmt::format("{}_cpu_ns_per_element", shape.name), cpu * 1e9 / elements, "ns"});
    figures.push_back({fmt::format("{}_element_updates_per_cpu_second", shape.name), elements / cpu, "updates/s"});
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);

    std::vector<Figure> figures;
    measure({"scalar_tags", ELEMENTS_PER_POLL, 1}, figures);
    measure({"array_tags", 100, ELEMENTS_PER_POLL / 100}, figures);

    figures.push_back({"elements_per_poll", ELEMENTS_PER_POLL, "elements"});
    figures.push_back({"polls", POLLS, "polls"});
    for (auto const& figure : figures) fmt::print("{}: {:.1f} {}\n", figure.name, figure.value, figure.unit);
}
