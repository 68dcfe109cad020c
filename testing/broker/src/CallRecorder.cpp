#include "ostrel/testing/CallRecorder.hpp"

#include "ostrel/standins/StandinService.hpp"

#include <stdexcept>

namespace OstrelIot::Standins {

namespace {

// Every test that looks at a stand-in's calls reaches it through
// recorderOf, which brings this file into the test binary; from the start
// of the binary on, every stand-in then records, including those the host's
// own loader creates.
bool const recording = [] {
    setCallObserverFactory([]() -> std::shared_ptr<CallObserver> { return std::make_shared<CallRecorder>(); });
    return true;
}();

}  // namespace

CallRecorder& recorderOf(IService& service) {
    auto* standin = dynamic_cast<StandinService*>(&service);
    if (standin == nullptr) {
        throw std::logic_error(service.serviceName() + " is not a stand-in");
    }
    auto* recorder = dynamic_cast<CallRecorder*>(standin->observer());
    if (recorder == nullptr) {
        throw std::logic_error(service.serviceName() + " was created before its calls were recorded");
    }
    return *recorder;
}

}  // namespace OstrelIot::Standins
