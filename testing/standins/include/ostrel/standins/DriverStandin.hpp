/*
 * Plays any of several driver services with one class; the name given at creation is what tells
 * them apart. Tag writes, imports and certificate calls pass through to the observer and leave no
 * trace in the object. Connections are the exception: they are kept as state across calls, which
 * is why this class has its own start and stop and a mutex beside the base class.
 */
#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfigurable.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>
#include <mutex>

namespace OstrelIot::Standins {

// Stands in for a driver service: no device is reached and no certificate
// kept. Connections behave as with a driver: a running driver holds the
// connections it was given, a new run starts without any except those that
// arrived while it was stopped.
class DriverStandin : public StandinService,
                      public ITagService,
                      public IConnectionConfigurable,
                      public ITagDefinitionUpdatedHandler,
                      public ITrustedServerCertificatesConfigurable {
public:
    // The factories below take no argument and fix the name, so they all have the same signature
    // although this one needs a string.
    static std::shared_ptr<IService> create(std::string serviceName) {
        return std::shared_ptr<DriverStandin>(new DriverStandin(std::move(serviceName)));
    }
    static std::shared_ptr<IService> createModbus() { return create("driver-modbus"); }
    static std::shared_ptr<IService> createOpcua() { return create("driver-opcua"); }
    static std::shared_ptr<IService> createCp8050() { return create("driver-cp8050"); }
    static std::shared_ptr<IService> createBrimsetWeb() { return create("driver-brimset-web"); }
    static std::shared_ptr<IService> createBrimsetStudio() { return create("driver-brimset-studio"); }

    void start(ConfigurationMap const& configuration) override;
    void stop() override;

    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                  std::optional<std::uint64_t> sessionId) override {
        calls.call("writeTag", tagId, value, index, sessionId);
    }
    // Success is fixed and not asked of the observer, so a test cannot make this return false; it
    // can only make the call throw.
    bool writeTags(std::vector<WriteTagRequest> const& requests) override {
        calls.call("writeTags", requests);
        return true;
    }
    // The fallback makes the result type bool, so a set answer must hold a bool: an int 1 makes
    // std::any_cast throw.
    bool hasImport() override { return calls.answer("hasImport", false); }
    std::vector<TagDefinition> import(std::string const& content) override {
        return calls.answer("import", std::vector<TagDefinition>{}, content);
    }
    void setConnections(Connections connections) override;
    Connections getCurrentConnections() override;
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    // The reference is not const, but the caller's object is left as it was: the observer gets a
    // copy, and false is returned unless a test sets true.
    bool addPEMCertificate(PEMCertificateInformation& certificate) override {
        return calls.answer("addPEMCertificate", false, certificate);
    }
    bool removePEMCertificate(std::string const& name) override {
        return calls.answer("removePEMCertificate", false, name);
    }
    std::vector<PEMCertificateInformation> getPEMCertificates() override {
        return calls.answer("getPEMCertificates", std::vector<PEMCertificateInformation>{});
    }

private:
    // The name is passed on twice, as service name and as display name, so "driver-opcua" appears
    // as both. It is copied and not moved, because a moved-from string could reach the second use.
    explicit DriverStandin(std::string serviceName) : StandinService(serviceName, serviceName, "Driver") {}

    std::mutex connectionsMutex;
    Connections current;
    Connections pending;
};

}  // namespace OstrelIot::Standins
