/*
 * Finds the folder holding the running executable, as a standard path instead of Boost's.
 */
#include "ostrel/core/ProgramLocationSupplier.hpp"

#include <boost/dll/runtime_symbol_info.hpp>

namespace OstrelIot {

std::filesystem::path ProgramLocationSupplier::getProgramLocation() {
    return std::filesystem::path(boost::dll::program_location().parent_path().native());
}

}  // namespace OstrelIot
