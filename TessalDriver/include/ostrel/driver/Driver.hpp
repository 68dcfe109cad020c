#pragma once

#include "ostrel/driver/IDriver.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include "ostrel/core/LogText.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// What every driver shares: the parameters, data folder, definitions,
// connections and registration it was given, the listener of its values,
// and the error placeholders for tags whose connection is gone.
//
// No lock and no thread: the driver service sets the parameters, folder and
// listener before start; afterwards PollDriver touches the maps only on the
// driver thread, and after that thread has ended in stop().
class Driver : public IDriver {
public:
    explicit Driver(std::shared_ptr<IDriverLogger> logger);

    void start() override {}
    // Reports every defined tag as lost, then forgets definitions,
    // registration and connections.
    void stop() override;
    void setParameters(DriverParameters newParameters) override;
    // Replaces the definitions (the later of two with one id stays) and
    // empties the registration.
    void addTagDefinitions(DriverTagDefinitionList definitions) override;
    void addConnections(DriverConnections const& newConnections) override;
    void registerTagDefinitions(std::vector<std::string> const& tagIds) override;
    void setTagUpdatedListener(TagUpdatedListener newListener) override;
    void setDataDirectory(std::filesystem::path const& directory) override;
    bool hasImport() override { return false; }
    std::vector<DriverTagDefinition> import(std::string const&) override { return {}; }

    virtual void notifyTagUpdatedListeners(TagUpdatedMessage message);
    // Reports the tags of that connection with error placeholders.
    virtual void onConnectionLost(std::string const& connectionName);
    virtual void onAllConnectionsLost();
    // The key of a tag's parameters that names its connection.
    virtual std::string connectionParameterName() { return "Connection"; }

protected:
    // Driver::addTagDefinitions, for drivers that replace it.
    void storeTagDefinitions(DriverTagDefinitionList definitions);
    // Hands a message to the listener, moved rather than copied.
    void forwardToListener(TagUpdatedMessage message) { listener(std::move(message)); }
    // Copies of the registered definitions in ascending id order. A
    // registered id without definition fails with std::out_of_range.
    std::vector<DriverTagDefinition> getRegisteredTagDefinitions() const;
    // The same without Output tags, which are never read back.
    std::vector<DriverTagDefinition> getRegisteredReadTagDefinitions() const;
    // Every stored definition in ascending id order, registered or not;
    // valid until the definitions are replaced or the driver stops.
    std::vector<DriverTagDefinition const*> tagDefinitionsToPtrVector() const;
    void invalidateDriverTagDefinition(DriverTagDefinition const& definition);
    void handleLostConnection(std::vector<DriverTagDefinition const*> const& definitions);
    void handleLostAllConnections();
    // Whether a line about a connection's link ("lost connection", "Connected
    // with", a failed connect) may be written now, and what to append to it.
    // A device that drops its link on every poll would otherwise write two
    // lines per poll for as long as it misbehaves; each connection has a
    // budget of its own, so that its lines never hide another's.
    std::optional<std::string> admitConnectionLine(std::string const& connectionName, std::string_view cause);

    std::shared_ptr<IDriverLogger> logger;
    std::filesystem::path dataDirectory;
    DriverParameters parameters;
    // A view onto the list last given: no copy of the definitions.
    DriverTagDefinitionIndex tagDefinitions;
    DriverConnections connections;
    // Views onto the definitions' ids.
    RegisteredTagIds registeredTagDefinitions;
    TagUpdatedListener listener;

private:
    // Per configured connection; the causes are the code's own texts.
    std::map<std::string, OstrelIot::LogRepeatLimiter, std::less<>> connectionLines;
};
