/*
 * Keeps one supplier function per directory kind and runs it at each lookup, so a location is
 * computed when it is needed. The default project and database folders ask the store for the user
 * data folder, so replacing that one moves them too unless they have been set themselves. A mutex
 * guards the supplier map but is not held while a supplier runs.
 */
#include "ostrel/core/DirectoryLocationStore.hpp"

#include "ostrel/core/ProgramLocationSupplier.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

// A service started without HOME (an init system may do that) still finds
// the user data of the account it runs under.
fs::path homeFolder() {
    // An empty HOME is treated like a missing one.
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (passwd const* account = ::getpwuid(::getuid());
        account != nullptr && account->pw_dir != nullptr && *account->pw_dir != '\0')
        return account->pw_dir;
    throw std::logic_error("The user data folder is unknown: HOME is not set");
}

// With HOME set to /home/op, user data is /home/op/.local/ostrel-iot and projects lie in its
// "projects" folder.
std::map<OstrelIotDirectory, DirectoryLocationStore::Supplier> defaultSuppliers() {
    return {
        {OstrelIotDirectory::Library,
         [] { return fs::weakly_canonical(ProgramLocationSupplier::getProgramLocation() / ".." / "lib"); }},
        {OstrelIotDirectory::Share,
         [] {
             return fs::weakly_canonical(ProgramLocationSupplier::getProgramLocation() / ".." / "share" / "ostrel-iot");
         }},
        {OstrelIotDirectory::Projects,
         [] {
             return DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::UserData) / "projects";
         }},
        {OstrelIotDirectory::Databases,
         [] {
             return DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::UserData) / "databases";
         }},
        {OstrelIotDirectory::UserData, [] { return fs::weakly_canonical(homeFolder() / ".local" / "ostrel-iot"); }},
    };
}

}  // namespace

DirectoryLocationStore& DirectoryLocationStore::instance() {
    static DirectoryLocationStore store;
    return store;
}

DirectoryLocationStore::DirectoryLocationStore() : suppliers(defaultSuppliers()) {}

void DirectoryLocationStore::setDirectoryLocations(std::unordered_map<OstrelIotDirectory, fs::path> const& locations) {
    std::lock_guard lock(mutex);
    for (auto const& [directory, path] : locations) {
        // An empty path leaves the present supplier in place.
        if (path.empty()) continue;
        // A copy by name: clang before 16 cannot capture a structured binding.
        suppliers[directory] = [location = path] { return fs::absolute(location); };
    }
}

fs::path DirectoryLocationStore::getDirectoryLocation(OstrelIotDirectory directory) const {
    // The supplier is copied under the lock and called after its release. The Projects and
    // Databases defaults call this method again, which locks the same mutex. A directory without a
    // supplier makes at throw out_of_range.
    Supplier supplier;
    {
        std::lock_guard lock(mutex);
        supplier = suppliers.at(directory);
    }
    return supplier();
}

void DirectoryLocationStore::restoreDefaults() {
    auto defaults = defaultSuppliers();
    std::lock_guard lock(mutex);
    suppliers = std::move(defaults);
}

}  // namespace OstrelIot
