#pragma once

// The set-up of a benchmark that measures services in the host as the
// program composes it. Header only, like HostTestSupport.hpp; a benchmark
// that includes it links ostrel-testing-host.

#include "ostrel/core/IService.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/IServiceLoader.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::SystemService::Testing {

// A temporary HOME whose current project is the empty "Bench", and the host
// over it without services of its own: a benchmark starts the services it
// measures on the host's broker.
class BenchHost {
public:
    BenchHost() {
        auto const projects = home.path() / ".local" / "ostrel-iot" / "projects";
        std::filesystem::create_directories(projects / "Bench");
        OstrelIot::Testing::writeTextFile(projects / "projects.json", R"(["Bench"])");
        host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}), std::make_unique<NoServices>());
    }

    // Gives each service the broker, then starts the broker with them; the
    // benchmark starts the services themselves with its settings.
    void startBroker(std::vector<std::shared_ptr<IService>> const& services) const {
        for (auto const& service : services) service->setBroker(host.broker);
        host.broker->start(services);
    }
    std::shared_ptr<Broker> const& broker() const { return host.broker; }
    std::filesystem::path homeFolder() const { return home.path(); }

private:
    class NoServices : public IServiceLoader {
    public:
        std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return {}; }
    };

    OstrelIot::Testing::TempHome home;
    Host host;
};

// Numeric tags "2_<i>" named "<name><i>" of the internal driver, default 0.
inline std::vector<TagDefinition> numericBenchTags(std::size_t count, std::string const& name = "Tag") {
    std::vector<TagDefinition> result;
    result.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TagDefinition d;
        d.id = fmt::format("2_{}", i);
        d.name = fmt::format("{}{}", name, i);
        d.type = TagType::Numeric;
        d.driver = "Merker";
        d.defaultValue = 0.0;
        result.push_back(std::move(d));
    }
    return result;
}

// One request on a connection kept alive between requests, as a screen's
// browser keeps it: a benchmark measures the server, not connection set-ups.
// The body of the answer.
inline std::string keptAliveRoundTrip(boost::asio::ip::tcp::socket& socket, std::string const& request) {
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::streambuf buffer;
    auto const headerEnd = boost::asio::read_until(socket, buffer, "\r\n\r\n");
    std::string head(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(headerEnd));
    buffer.consume(headerEnd);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (buffer.size() < length)
        boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()));
    return std::string(boost::asio::buffers_begin(buffer.data()),
                       boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
}

}  // namespace OstrelIot::SystemService::Testing
