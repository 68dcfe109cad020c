#include "DriverTestSupport.hpp"

#include "ostrel/driver/DriverServiceBase.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace OstrelIot;
using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::TempHome;
using OstrelIot::Testing::writeTextFile;
using namespace std::chrono_literals;

namespace {

// What the test sees of the drivers the service makes, one per run.
struct DriverProbe {
    std::mutex mutex;
    int created = 0;
    int starts = 0;
    std::vector<std::string> definitionIds;
    std::vector<std::pair<std::string, DriverParameters>> connections;
    std::vector<std::pair<std::string, double>> writes;
    std::function<void(TagUpdatedMessage)> report;
    std::atomic<bool> reportOnRead{false};

    template <class T>
    T get(T DriverProbe::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

class DummyDriver : public PollDriver {
public:
    DummyDriver(std::shared_ptr<IDriverLogger> logger, std::shared_ptr<DriverProbe> probe)
        : PollDriver(std::move(logger)), probe(std::move(probe)) {
        setRetryDelayForTests(50ms);
    }
    // What the service template asks of every driver type.
    explicit DummyDriver(std::shared_ptr<IDriverLogger> logger)
        : DummyDriver(std::move(logger), std::make_shared<DriverProbe>()) {}
    std::string version() override { return "0.1"; }
    std::string name() override { return "dummy"; }

protected:
    bool startAsync() override {
        std::lock_guard lock(probe->mutex);
        ++probe->starts;
        // Values are reported from the driver thread, as a device would.
        probe->report = [this](TagUpdatedMessage message) {
            post([this, message] { notifyTagUpdatedListeners(message); });
        };
        return true;
    }
    void stopAsync() override {}
    bool connectAsync(std::string const& name, DriverParameters parameters, bool) override {
        std::lock_guard lock(probe->mutex);
        probe->connections.emplace_back(name, std::move(parameters));
        return true;
    }
    // When asked, every poll brings a new value of the first registered tag.
    void readAsync() override {
        if (!probe->reportOnRead) return;
        auto const registered = getRegisteredReadTagDefinitions();
        if (registered.empty()) return;
        notifyTagUpdatedListeners(
            TagUpdatedMessage{registered.front().id, ::TagValue(reading++), 0, ::TagState::OK, {}, false});
    }
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) override {
        std::lock_guard lock(probe->mutex);
        probe->writes.emplace_back(tagId, value.isNumber ? value.getNumber() : -1);
        return true;
    }
    void onTagDefinitionsRegistered() override {
        std::lock_guard lock(probe->mutex);
        probe->definitionIds.clear();
        for (auto const& definition : getRegisteredTagDefinitions()) probe->definitionIds.push_back(definition.id);
    }

private:
    std::shared_ptr<DriverProbe> probe;
    double reading = 0;
};

class DummyService : public DriverServiceBase<DummyDriver> {
public:
    std::string serviceName() const override { return "driver-dummy"; }
    ConfigurationMap defaultConfig() const override { return {{"bufferTime", "20"}, {"PollInterval", "50"}}; }

    std::shared_ptr<DriverProbe> probe = std::make_shared<DriverProbe>();

protected:
    std::unique_ptr<IDriver> createDriver(std::shared_ptr<IDriverLogger> logger) override {
        {
            std::lock_guard lock(probe->mutex);
            ++probe->created;
        }
        return std::make_unique<DummyDriver>(std::move(logger), probe);
    }
};

TagDefinition ownTag(std::string id, OstrelIot::IOType ioType = OstrelIot::IOType::BiDir) {
    TagDefinition definition;
    definition.id = id;
    definition.name = "name of " + id;
    definition.arraySize = 1;
    definition.ioType = ioType;
    definition.driver = "driver-dummy";
    definition.numericValue = TagDefinitionNumericValues{0, 10, 0, 200, 0};
    return definition;
}

class DriverServiceTest : public ::testing::Test {
protected:
    void load() { host.load({store, service, subscriber}); }
    void startService() { service->start(service->defaultConfig()); }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<DummyService> service = std::make_shared<DummyService>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

}  // namespace

TEST_F(DriverServiceTest, TheFirstDefinitionsEventStartsTheDriverAndItsValuesReachTheSubscribers) {
    host.setProjectConnections("driver-dummy", {{"plc", {{"port", 502.0}, {"ip", "10.0.0.9"}}}});
    load();
    EXPECT_FALSE(service->started());
    EXPECT_EQ(service->moduleName(), "Driver");
    EXPECT_EQ(service->serviceDisplayName(), "driver-dummy");

    store->publish({ownTag("2_1"), ownTag("2_2", OstrelIot::IOType::Output)});
    host.drainSystemLoop();
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::connections).size() == 1; }));
    auto const connection = service->probe->get(&DriverProbe::connections)[0];
    EXPECT_EQ(connection.first, "plc");
    EXPECT_EQ(connection.second, (DriverParameters{{"ip", "10.0.0.9"}, {"port", "502"}}));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::definitionIds).size() == 2; }));
    // Fetched at start and once more from the event that came before it.
    EXPECT_EQ(log.count("driver-dummy: Got new tag definitions"), 2u);
    EXPECT_EQ(log.count("driver-dummy: Got new connections"), 1u);

    // Raw 100 of 0..200 is 5 in 0..10.
    service->probe->get(&DriverProbe::report)(TagUpdatedMessage{"2_1", ::TagValue(100.0), 0, ::TagState::OK, {}, false});
    ASSERT_TRUE(subscriber->waitForUpdates(1));
    auto const update = subscriber->updates()[0];
    EXPECT_EQ(update.id, "2_1");
    EXPECT_EQ(update.name, "name of 2_1");
    EXPECT_EQ(update.values[0].value, OstrelIot::TagValue(5.0));
    EXPECT_EQ(subscriber->batches()[0].thread, "driver-dummy-mb");

    // A write of 15 reaches the device limited to 200; an Output tag echoes.
    host.broker->getTagService()->writeTag("2_2", 15.0, 0, std::nullopt);
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::writes).size() == 1; }));
    EXPECT_EQ(service->probe->get(&DriverProbe::writes)[0], (std::pair<std::string, double>{"2_2", 200.0}));
    ASSERT_TRUE(subscriber->waitForUpdates(2));
    EXPECT_EQ(subscriber->updates()[1].values[0].value, OstrelIot::TagValue(10.0));
}

TEST_F(DriverServiceTest, ConnectionsAndDefinitionsSentBeforeStartAreAppliedAtStart) {
    load();
    service->setConnections({{"plc", {{"ip", "10.0.0.1"}}}});
    service->tagDefinitionsUpdated({ownTag("2_7")});
    EXPECT_TRUE(service->getCurrentConnections().empty());

    startService();
    EXPECT_EQ(log.count("driver-dummy: Got new connections"), 1u);
    EXPECT_EQ(service->getCurrentConnections().size(), 1u);
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::connections).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::definitionIds).size() == 1; }));
    EXPECT_EQ(service->currentConfig(), service->defaultConfig());
}

TEST_F(DriverServiceTest, AStoppedServiceAnswersEmptyAndIgnoresWrites) {
    load();
    store->publish({ownTag("2_1")});
    startService();
    service->setConnections({{"plc", {}}});
    service->stop();

    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->currentConfig().empty());
    EXPECT_TRUE(service->getCurrentConnections().empty());
    EXPECT_FALSE(service->hasImport());
    EXPECT_TRUE(service->import("x").empty());
    EXPECT_TRUE(service->getPEMCertificates().empty());
    PEMCertificateInformation certificate{"a", "text", std::nullopt};
    EXPECT_FALSE(service->addPEMCertificate(certificate));
    EXPECT_FALSE(service->removePEMCertificate("a"));
    EXPECT_NO_THROW(service->writeTag("2_1", OstrelIot::TagValue(), 0, std::nullopt));
    service->stop();
}

TEST_F(DriverServiceTest, BufferTimeIsReadFromTextOrNumberWith100AsDefault) {
    struct Case {
        std::optional<OstrelIot::TagValue> value;
        std::int32_t expected;
    };
    for (auto const& [value, expected] : std::vector<Case>{{OstrelIot::TagValue("250"), 250},
                                                           {OstrelIot::TagValue(250.0), 250},
                                                           {OstrelIot::TagValue("abc"), 100},
                                                           {std::nullopt, 100},
                                                           {OstrelIot::TagValue("0"), 0},
                                                           {OstrelIot::TagValue("99999999999"), 100},
                                                           {OstrelIot::TagValue(true), 100}}) {
        ConfigurationMap configuration;
        if (value) configuration["bufferTime"] = *value;
        EXPECT_EQ(readBufferTime(configuration), expected) << (value ? value->toString() : "(missing)");
    }
}

TEST_F(DriverServiceTest, StartDoesNotWaitOnADefinitionsEventDeliveredWhileItQueriesTheStore) {
    load();
    // The store publishes on its own thread just as the starting service asks
    // it for the definitions: the event must get through.
    store->beforeNextQuery([this] { service->tagDefinitionsUpdated({ownTag("2_5")}); });
    auto starting = std::async(std::launch::async, [this] { startService(); });
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    starting.get();
    EXPECT_TRUE(service->started());
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::definitionIds).size() == 1; }));
}

TEST_F(DriverServiceTest, WritesAndDefinitionsRacingStartAndStopNeverReachAGoneDriver) {
    load();
    store->publish({ownTag("2_1")});
    host.drainSystemLoop();  // the host has started the first run
    service->probe->reportOnRead = true;
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
            while (!done) {
                service->writeTag("2_1", static_cast<double>(i), 0, std::nullopt);
                service->writeTags({WriteTagRequest{"2_1", 1.0, 0, std::nullopt}});
            }
        });
    }
    callers.emplace_back([&] {
        while (!done) {
            service->tagDefinitionsUpdated({ownTag("2_1")});
            service->setConnections({{"plc", {}}});
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int cycle = 0; cycle < 20; ++cycle) {
        service->start({{"bufferTime", "1"}, {"PollInterval", "1"}});
        std::this_thread::sleep_for(5ms);
        service->stop();
    }
    done = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(service->probe->get(&DriverProbe::created), 21);
    EXPECT_FALSE(subscriber->updates().empty());
}

namespace {

class CertificateTest : public DriverServiceTest {
protected:
    // A self-signed certificate made by the openssl command, as PEM text.
    std::string makeCertificate(std::string const& name) {
        auto const key = scratch / (name + ".key");
        auto const certificate = scratch / (name + ".crt");
        auto const made = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                     key.string() + "' -out '" + certificate.string() + "' -days 2 -subj /CN=" + name +
                                     " 2>&1");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return OstrelIot::Testing::readTextFile(certificate);
    }
    std::filesystem::path trusted() const { return home.path() / ".local" / "ostrel-iot" / "driver-dummy" / "trustedServers"; }

    OstrelIot::Testing::TempDirectory scratchFolder;
    std::filesystem::path scratch = scratchFolder.path();
};

std::vector<std::string> names(std::vector<PEMCertificateInformation> const& certificates) {
    std::vector<std::string> result;
    for (auto const& certificate : certificates) result.push_back(certificate.name);
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

TEST_F(CertificateTest, TheFolderListsPEMAndDERCertificatesAndSkipsTheRest) {
    writeTextFile(trusted() / "a.pem", makeCertificate("a"));
    auto const b = makeCertificate("b");
    writeTextFile(scratch / "b.pem", b);
    ASSERT_EQ(runCommand("openssl x509 -in '" + (scratch / "b.pem").string() + "' -outform DER -out '" +
                         (trusted() / "b.der").string() + "'")
                  .exitCode,
              0);
    writeTextFile(trusted() / "D.PEM", makeCertificate("d"));
    writeTextFile(trusted() / "README", "not a certificate");
    writeTextFile(trusted() / "bad.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    writeTextFile(trusted() / "c.crt", makeCertificate("c"));

    load();
    startService();
    auto const listed = service->getPEMCertificates();
    EXPECT_EQ(names(listed), (std::vector<std::string>{"D", "a", "b"}));
    for (auto const& certificate : listed) {
        if (certificate.name == "b") EXPECT_EQ(certificate.pemCertificate, b);  // DER turned into PEM
        if (certificate.name == "a") EXPECT_EQ(certificate.details->fileName, "a.pem");
    }
    EXPECT_EQ(log.count("driver-dummy: Error reading file bad.pem: Couldn't read file as PEM certificate"), 1u);
    EXPECT_EQ(log.count("driver-dummy: Error reading file c.crt: Couldn't read file as DER certificate"), 1u);
    EXPECT_EQ(log.count("README"), 0u);
}

TEST_F(CertificateTest, AddingAndRemovingRestartTheDriverAndRefuseWhatDoesNotFit) {
    load();
    startService();
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 1; }));
    EXPECT_FALSE(std::filesystem::exists(trusted().parent_path()));

    PEMCertificateInformation server{"server", makeCertificate("server"), std::nullopt};
    EXPECT_TRUE(service->addPEMCertificate(server));
    EXPECT_TRUE(std::filesystem::exists(trusted() / "server.pem"));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 2; }));

    PEMCertificateInformation sameName{"SERVER", makeCertificate("other"), std::nullopt};
    PEMCertificateInformation key{"key", OstrelIot::Testing::readTextFile(scratch / "other.key"), std::nullopt};
    PEMCertificateInformation empty{"empty", "", std::nullopt};
    EXPECT_FALSE(service->addPEMCertificate(sameName));
    EXPECT_FALSE(service->addPEMCertificate(key));
    EXPECT_FALSE(service->addPEMCertificate(empty));
    for (std::string refused : {"../evil", "sub/evil", "..", ".", ""}) {
        PEMCertificateInformation outside{refused, server.pemCertificate, std::nullopt};
        EXPECT_FALSE(service->addPEMCertificate(outside)) << refused;
    }
    EXPECT_EQ(log.count("driver-dummy: Refused certificate name"), 5u);
    EXPECT_FALSE(std::filesystem::exists(trusted().parent_path() / "evil.pem"));
    EXPECT_EQ(names(service->getPEMCertificates()), std::vector<std::string>{"server"});

    EXPECT_FALSE(service->removePEMCertificate("unknown"));
    EXPECT_TRUE(service->removePEMCertificate("SERVER"));
    EXPECT_FALSE(std::filesystem::exists(trusted() / "server.pem"));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 3; }));
    // The restarts kept the run: one driver, one bridge.
    EXPECT_EQ(service->probe->get(&DriverProbe::created), 1);
}
