/*
 * Runs a driver service against a fake definition store and a recording subscriber, and checks
 * what it keeps from before a start, what it answers once stopped, how it stands calls that race
 * its start and stop, and how it manages a folder of certificates. Tests call the service directly
 * or publish through the store, then read the outcome from the driver's probe, the subscriber's
 * updates and the captured log. A test that starts the service loads the host first. Where the
 * driver may lag behind the call, the probe is polled rather than read once.
 */
#include "ostrel/testing/DriverTestSupport.hpp"

#include "DummyDriverService.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"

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

// Members are built in this order and destroyed in reverse, so the temporary home and the log
// capture are in place before the host and the services, and go after them.
class DriverServiceTest : public ::testing::Test {
protected:
    // Kept apart from startService so that a test can publish, set connections or prepare the
    // probe in between.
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

TEST_F(DriverServiceTest, ConnectionsAndDefinitionsSentBeforeStartAreAppliedAtStart) {
    load();
    service->setConnections({{"plc", {{"ip", "10.0.0.1"}}}});
    service->tagDefinitionsUpdated({ownTag("2_7")});
    // What was set is held back, not lost: the getter answers for a run, and there is none yet.
    EXPECT_TRUE(service->getCurrentConnections().empty());

    startService();
    // Counted without waiting, so the held connections must be applied before start returns; the
    // driver itself may see them later, hence the polling below.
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
    // Empty although a connection was set during the run, since that run is over.
    EXPECT_TRUE(service->getCurrentConnections().empty());
    EXPECT_FALSE(service->hasImport());
    EXPECT_TRUE(service->import("x").empty());
    EXPECT_TRUE(service->getPEMCertificates().empty());
    PEMCertificateInformation certificate{"a", "text", std::nullopt};
    EXPECT_FALSE(service->addPEMCertificate(certificate));
    EXPECT_FALSE(service->removePEMCertificate("a"));
    // The tag was published before the start, so the write is dropped because the service is
    // stopped and not because the id is unknown.
    EXPECT_NO_THROW(service->writeTag("2_1", OstrelIot::TagValue(), 0, std::nullopt));
    // A second stop must do no harm.
    service->stop();
}

TEST_F(DriverServiceTest, BufferTimeIsReadFromTextOrNumberWith100AsDefault) {
    struct Case {
        std::optional<OstrelIot::TagValue> value;
        std::int32_t expected;
    };
    // "0" counts as a real value and not as missing. 99999999999 is above the int32 maximum of
    // 2147483647 and gives the default of 100 instead of a clamped number, and true is not taken
    // as 1.
    for (auto const& [value, expected] : std::vector<Case>{{OstrelIot::TagValue("250"), 250},
                                                           {OstrelIot::TagValue(250.0), 250},
                                                           {OstrelIot::TagValue("abc"), 100},
                                                           {std::nullopt, 100},
                                                           {OstrelIot::TagValue("0"), 0},
                                                           {OstrelIot::TagValue("99999999999"), 100},
                                                           {OstrelIot::TagValue(true), 100}}) {
        ConfigurationMap configuration;
        // For nullopt the key is left out altogether, which is the missing case.
        if (value) configuration["bufferTime"] = *value;
        EXPECT_EQ(readBufferTime(configuration), expected) << (value ? value->toString() : "(missing)");
    }
}

TEST_F(DriverServiceTest, StartDoesNotWaitOnADefinitionsEventDeliveredWhileItQueriesTheStore) {
    load();
    // The store publishes on its own thread just as the starting service asks
    // it for the definitions: the event must get through.
    store->beforeNextQuery([this] { service->tagDefinitionsUpdated({ownTag("2_5")}); });
    // Started on another thread so that the wait has a limit: a start that blocks on the event
    // fails the assertion after 10 seconds.
    auto starting = std::async(std::launch::async, [this] { startService(); });
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    // Rethrows here whatever start may have thrown on its thread.
    starting.get();
    EXPECT_TRUE(service->started());
    // Nothing was published through the store, so the one id expected is that of the event, 2_5.
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::definitionIds).size() == 1; }));
}

TEST_F(DriverServiceTest, WritesAndDefinitionsRacingStartAndStopNeverReachAGoneDriver) {
    load();
    store->publish({ownTag("2_1")});
    service->probe->reportOnRead = true;
    // Atomic because four threads read it while the test's thread sets it.
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        // The index is copied because the loop changes it while the thread runs; the rest is
        // shared by reference.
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
        // Both values are 1, where the buffer time would default to 100, so that even a short run
        // gets some work done.
        service->start({{"bufferTime", "1"}, {"PollInterval", "1"}});
        // The last run lasts until a read has reached the subscriber, so
        // that the driver is seen working amid the race however slow the
        // machine; the others stop it whatever it has done.
        if (cycle == 19) {
            // Must not be an ASSERT: returning here would destroy threads that are still joinable,
            // which terminates the process.
            EXPECT_TRUE(eventually([&] { return !subscriber->updates().empty(); }));
        } else {
            std::this_thread::sleep_for(5ms);
        }
        service->stop();
    }
    // Set only after the last stop, so the callers also hit the service between runs and after the
    // final one.
    done = true;
    for (auto& caller : callers) caller.join();
    // One driver for each of the 20 starts; the racing calls create none.
    EXPECT_EQ(service->probe->get(&DriverProbe::created), 20);
    EXPECT_FALSE(subscriber->updates().empty());
}

namespace {

class CertificateTest : public DriverServiceTest {
protected:
    // A self-signed certificate made by the openssl command, as PEM text.
    std::string makeCertificate(std::string const& name) {
        // The key stays in the scratch folder under the certificate's name, where a test can pick
        // it up later.
        auto const key = scratch / (name + ".key");
        auto const certificate = scratch / (name + ".crt");
        OstrelIot::Testing::makeSelfSignedCertificate(certificate, key, name);
        return OstrelIot::Testing::readTextFile(certificate);
    }
    std::filesystem::path trusted() const {
        return home.path() / ".local" / "ostrel-iot" / "driver-dummy" / "trustedServers";
    }

    OstrelIot::Testing::TempDirectory scratchFolder;
    // Initialised from scratchFolder, which therefore has to be declared first.
    std::filesystem::path scratch = scratchFolder.path();
};

std::vector<std::string> names(std::vector<PEMCertificateInformation> const& certificates) {
    std::vector<std::string> result;
    for (auto const& certificate : certificates) result.push_back(certificate.name);
    // Sorted so that the tests don't depend on listing order; capitals sort before small letters,
    // so "D" comes before "a".
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

TEST_F(CertificateTest, TheFolderListsPEMAndDERCertificatesAndSkipsTheRest) {
    writeTextFile(trusted() / "a.pem", makeCertificate("a"));
    auto const b = makeCertificate("b");
    // The PEM form stays outside the listed folder, so "b" can only be found through its DER file.
    writeTextFile(scratch / "b.pem", b);
    ASSERT_EQ(runCommand("openssl x509 -in '" + (scratch / "b.pem").string() + "' -outform DER -out '" +
                         (trusted() / "b.der").string() + "'")
                  .exitCode,
              0);
    // The extension matches whatever its case, while the name keeps its own: D.PEM is listed as
    // "D".
    writeTextFile(trusted() / "D.PEM", makeCertificate("d"));
    writeTextFile(trusted() / "README", "not a certificate");
    writeTextFile(trusted() / "bad.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    // Holds PEM text, but a .crt file is read as DER, so it is logged as an error and left out.
    writeTextFile(trusted() / "c.crt", makeCertificate("c"));

    load();
    startService();
    auto const listed = service->getPEMCertificates();
    EXPECT_EQ(names(listed), (std::vector<std::string>{"D", "a", "b"}));
    for (auto const& certificate : listed) {
        if (certificate.name == "b") {
            EXPECT_EQ(certificate.pemCertificate, b);  // DER turned into PEM
        }
        if (certificate.name == "a") {
            EXPECT_EQ(certificate.details->fileName, "a.pem");
        }
    }
    EXPECT_EQ(log.count("driver-dummy: Error reading file bad.pem: Couldn't read file as PEM certificate"), 1u);
    EXPECT_EQ(log.count("driver-dummy: Error reading file c.crt: Couldn't read file as DER certificate"), 1u);
    // A file with another extension is passed over silently, unlike one that fails to parse.
    EXPECT_EQ(log.count("README"), 0u);
}

TEST_F(CertificateTest, AddingAndRemovingRestartTheDriverAndRefuseWhatDoesNotFit) {
    load();
    startService();
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 1; }));
    // Starting creates no folder; it appears with the first certificate added.
    EXPECT_FALSE(std::filesystem::exists(trusted().parent_path()));

    PEMCertificateInformation server{"server", makeCertificate("server"), std::nullopt};
    EXPECT_TRUE(service->addPEMCertificate(server));
    EXPECT_TRUE(std::filesystem::exists(trusted() / "server.pem"));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 2; }));

    // Differs from "server" only in case and carries another certificate, so it is the name that
    // clashes. Making it also leaves other.key behind, which the next line reads.
    PEMCertificateInformation sameName{"SERVER", makeCertificate("other"), std::nullopt};
    PEMCertificateInformation key{"key", OstrelIot::Testing::readTextFile(scratch / "other.key"), std::nullopt};
    PEMCertificateInformation empty{"empty", "", std::nullopt};
    EXPECT_FALSE(service->addPEMCertificate(sameName));
    EXPECT_FALSE(service->addPEMCertificate(key));
    EXPECT_FALSE(service->addPEMCertificate(empty));
    // The certificate text is one already accepted, so only the name can be the reason for
    // refusal.
    for (std::string refused : {"../evil", "sub/evil", "..", ".", ""}) {
        PEMCertificateInformation outside{refused, server.pemCertificate, std::nullopt};
        EXPECT_FALSE(service->addPEMCertificate(outside)) << refused;
    }
    // One line for each of the five names in the loop; the three refusals before it are not logged
    // this way.
    EXPECT_EQ(log.count("driver-dummy: Refused certificate name"), 5u);
    // Where "../evil" would have landed, one level above the certificate folder.
    EXPECT_FALSE(std::filesystem::exists(trusted().parent_path() / "evil.pem"));
    EXPECT_EQ(names(service->getPEMCertificates()), std::vector<std::string>{"server"});

    EXPECT_FALSE(service->removePEMCertificate("unknown"));
    // Removal ignores case as well: "SERVER" deletes server.pem.
    EXPECT_TRUE(service->removePEMCertificate("SERVER"));
    EXPECT_FALSE(std::filesystem::exists(trusted() / "server.pem"));
    // One start, one add and one removal make 3; the refused calls are not expected to restart the
    // driver.
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::starts) == 3; }));
    // The restarts kept the run: one driver, one bridge.
    EXPECT_EQ(service->probe->get(&DriverProbe::created), 1);
}
