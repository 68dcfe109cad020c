// Subscribed values through the OPC UA client against the node-opcua test
// server on loopback: 10,000 monitored items whose values all change every
// 500 ms. Prints the notifications received per second and the CPU the
// client's process spent on them (the server is a process of its own).
//
//   bench-opcua-subscription [seconds] [sampling interval ms] [encrypt]
//
// "encrypt" runs over SignAndEncrypt with Basic256Sha256 and a client
// certificate made for the run.
//
// The sampling interval is the server's work: 0 (the default) lets
// node-opcua report changes as they happen; with 250 ms it polls 10,000
// items and falls behind the changes on a loaded machine.
#include "ostrel/core/CertificateGenerator.hpp"
#include "ostrel/core/EncryptionFileReader.hpp"
#include "ostrel/opcua/OpcUaClient.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace OstrelIot::OpcUa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kItems = 10000;

int failed(char const* step, StatusCode status) {
    std::fprintf(stderr, "%s failed: %s\n", step, std::string(statusCodeName(status)).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    double const samplingMs = argc > 2 ? std::atof(argv[2]) : 0;
    bool const encrypt = argc > 3 && std::string(argv[3]) == "encrypt";
    OstrelIot::Testing::OpcUaTestServer server({"--changing", std::to_string(kItems)});
    ClientConfig config;
    OstrelIot::Testing::TempDirectory folder;
    if (encrypt) {
        using namespace OstrelIot::CertificateHandling;
        CertificateGenerator().generate(folder / "cert.pem", folder / "key.pem", HashAlgorithm::Sha256);
        auto der = [](std::filesystem::path const& path, EncryptionFileReaderType type) {
            auto const bytes = EncryptionFileReader().readFile(path, type);
            return ByteString(bytes.begin(), bytes.end());
        };
        config.securityMode = MessageSecurityMode::SignAndEncrypt;
        config.security.certificate = der(folder / "cert.pem", EncryptionFileReaderType::Certificate);
        config.security.privateKey = der(folder / "key.pem", EncryptionFileReaderType::PrivateKey);
        config.security.trustedServers = {
            der(server.pkiFolder() / "server/own/certs/certificate.pem", EncryptionFileReaderType::Certificate)};
    }
    OpcUaClient client(config);
    if (auto status = client.connect(server.url()); status != StatusCodes::Good) {
        return failed("connect", status);
    }
    Variant namespaces;
    client.readValueAttribute(NodeId(0, 2255), namespaces);
    auto const& uris = namespaces.elements<BuiltinType::String>();
    auto const ns = static_cast<std::uint16_t>(std::find(uris.begin(), uris.end(), "urn:ostrel:test") - uris.begin());

    std::uint64_t notifications = 0;
    std::uint64_t bad = 0;
    SubscriptionCallbacks callbacks;
    callbacks.dataChange = [&](std::uint32_t, std::uint32_t, DataValue const& value) {
        ++notifications;
        bad += isBad(value.statusOrGood()) ? 1 : 0;
    };
    CreateSubscriptionRequest subscription;
    subscription.requestedPublishingInterval = 250;
    subscription.requestedLifetimeCount = 10000;
    subscription.requestedMaxKeepAliveCount = 10;
    auto const created = client.createSubscription(subscription, callbacks);
    if (isBad(created.responseHeader.serviceResult)) {
        return failed("CreateSubscription", created.responseHeader.serviceResult);
    }
    CreateMonitoredItemsRequest items;
    items.subscriptionId = created.subscriptionId;
    for (std::uint32_t i = 0; i < kItems; ++i) {
        MonitoredItemCreateRequest& item = items.itemsToCreate.emplace_back();
        item.itemToMonitor.nodeId = NodeId::string(ns, "Changing." + std::to_string(i));
        item.requestedParameters.clientHandle = i;
        item.requestedParameters.samplingInterval = samplingMs;
    }
    if (auto const result = client.createMonitoredItems(items); isBad(result.responseHeader.serviceResult)) {
        return failed("CreateMonitoredItems", result.responseHeader.serviceResult);
    }
    // The first values of every item, then the steady state.
    auto const warmUp = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < warmUp) {
        client.runIterate(100);
    }
    notifications = 0;
    double const cpuBefore = OstrelIot::Testing::statCpuSeconds("/proc/self/stat");
    auto const start = Clock::now();
    auto const end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (auto status = client.runIterate(100); status != StatusCodes::Good) {
            return failed("runIterate", status);
        }
    }
    double const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double const cpu = OstrelIot::Testing::statCpuSeconds("/proc/self/stat") - cpuBefore;
    client.deleteSubscriptions(DeleteSubscriptionsRequest{{}, {created.subscriptionId}});
    client.disconnect();
    server.stop();
    if (bad != 0) {
        std::fprintf(stderr, "%llu notifications with a bad status\n", static_cast<unsigned long long>(bad));
    }
    // The server changes 20,000 values a second: that is the most there is.
    std::string const name = encrypt ? "opcua-subscription-10000-items-encrypted" : "opcua-subscription-10000-items";
    std::printf("%s-notifications: %.0f notifications/s\n", name.c_str(), notifications / elapsed);
    std::printf("%s-client-cpu: %.2f %% of one core\n", name.c_str(), 100.0 * cpu / elapsed);
    return 0;
}
