#include "ostrel/standins/StandinService.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

namespace OstrelIot::Standins {

namespace {

std::atomic<CallObserverFactory> observerFactory{nullptr};

}  // namespace

void setCallObserverFactory(CallObserverFactory factory) { observerFactory = factory; }

std::shared_ptr<CallObserver> newCallObserver() {
    // A single load into a local keeps the null check and the call on the same pointer, even if
    // another thread changes the factory in between.
    auto const factory = observerFactory.load();
    return factory ? factory() : nullptr;
}

StandinService::StandinService(std::string name, std::string displayName, std::string module)
    : calls(newCallObserver()), name(std::move(name)), displayName(std::move(displayName)), module(std::move(module)) {}

void StandinService::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{name});
    // The runtime gets its own copy of the configuration, so the caller's map need not outlive
    // this call.
    runtime.start(handler, std::make_unique<ConfigurationMap>(configuration));
    spdlog::warn("{}: Not available in this build; an empty stand-in runs in its place", name);
}

void StandinService::stop() { runtime.stop(); }

bool StandinService::started() const { return runtime.started(); }

ConfigurationMap StandinService::currentConfig() const {
    return runtime.query<ConfigurationMap>([](ConfigurationMap const& configuration) { return configuration; });
}

}  // namespace OstrelIot::Standins
