#include "ostrel/system-state/JWTData.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace OstrelIot::SystemService::JWTData {

std::string randomUuidText() {
    // The generator holds an open random source; one per thread needs no lock.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string const ACCESS_TOKEN_SECRET = randomUuidText();
std::string const REFRESH_TOKEN_SECRET = randomUuidText();

}  // namespace OstrelIot::SystemService::JWTData
