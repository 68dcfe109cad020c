// Polled reads through the OPC UA client against the node-opcua test server
// on loopback: one Read of 1000 Double nodes, as a polling driver sends it.
#include "ostrel/opcua/OpcUaClient.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace OstrelIot::OpcUa;

// Measures the same request twice: first as full round trips to the server, then as encoding and
// decoding alone. The namespace index is looked up after connecting, because the node ids in the
// request need it. That one request then serves the warm-up, the timed reads and the codec loop. A
// failed connect or read ends the run with 1 before any figure is printed; the figures come last,
// after the client has disconnected and the server has stopped.
int main() {
    OstrelIot::Testing::OpcUaTestServer server;
    OpcUaClient client;
    if (auto status = client.connect(server.url()); status != StatusCodes::Good) {
        std::fprintf(stderr, "connect failed: %s\n", std::string(statusCodeName(status)).c_str());
        return 1;
    }
    Variant namespaces;
    client.readValueAttribute(NodeId(0, 2255), namespaces);
    auto const& uris = namespaces.elements<BuiltinType::String>();
    // A namespace's index is its position in the server's array: a URI found at position 2 gives
    // ns = 2.
    auto const ns = static_cast<std::uint16_t>(std::find(uris.begin(), uris.end(), "urn:ostrel:test") - uris.begin());

    ReadRequest request;
    for (int i = 0; i < 1000; ++i) {
        request.nodesToRead.push_back(
            ReadValueId{NodeId::string(ns, "Bulk." + std::to_string(i)), AttributeId::Value, {}, {}});
    }
    // Checks the service result and the number of results, not the status of each value.
    auto readOnce = [&] {
        auto const response = client.read(request);
        return response.responseHeader.serviceResult == StatusCodes::Good && response.results.size() == 1000;
    };
    // These 20 reads warm up the connection and stay out of the latencies.
    for (int i = 0; i < 20; ++i) {
        if (!readOnce()) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    auto const start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(5)) {
        auto const before = Clock::now();
        if (!readOnce()) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    // The loop looks at the clock only before a read, so the last one may end after 5 s; the rates
    // divide by the time really taken.
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The median and p99 below are picked by position, which needs ascending order.
    std::sort(latencies.begin(), latencies.end());

    // The client's own share: encoding the request and decoding a response
    // of 1000 Doubles with source timestamps, without the network.
    ReadResponse sample;
    for (int i = 0; i < 1000; ++i) {
        DataValue value;
        value.value = Variant::scalar<BuiltinType::Double>(i + 0.5);
        value.sourceTimestamp = dateTimeNow();
        sample.results.push_back(value);
    }
    std::string responseBytes;
    BinaryEncoder responseEncoder(responseBytes);
    encodeMessage(responseEncoder, sample);
    int codecRounds = 0;
    auto const codecStart = Clock::now();
    while (Clock::now() - codecStart < std::chrono::seconds(2)) {
        std::string requestBytes;
        BinaryEncoder requestEncoder(requestBytes);
        encodeMessage(requestEncoder, request);
        BinaryDecoder decoder(responseBytes);
        // The encoded message starts with its type id, which has to be taken off before the body
        // can be decoded.
        NodeId typeId;
        decode(decoder, typeId);
        ReadResponse decoded;
        decode(decoder, decoded);
        ++codecRounds;
    }
    double const codecSeconds = std::chrono::duration<double>(Clock::now() - codecStart).count();
    client.disconnect();
    server.stop();
    std::printf("opcua-read-1000-doubles: %.1f reads/s\n", latencies.size() / seconds);
    std::printf("opcua-read-1000-doubles-values: %.0f values/s\n", latencies.size() * 1000 / seconds);
    std::printf("opcua-read-1000-doubles-median: %.2f ms\n", latencies[latencies.size() / 2]);
    // With 2000 reads this is index 1980, leaving 19 slower or equal ones above it.
    std::printf("opcua-read-1000-doubles-p99: %.2f ms\n", latencies[latencies.size() * 99 / 100]);
    std::printf("opcua-codec-1000-doubles: %.0f round trips/s (request encoded, response decoded)\n",
                codecRounds / codecSeconds);
    return 0;
}
