#pragma once

#include "ostrel/testing/PortHold.hpp"

#include <modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Testing {

// A Modbus device for tests, made of libmodbus's own server side: Modbus TCP
// on 127.0.0.1 (a free port unless one is given) or Modbus RTU on a serial
// device such as one end of a SerialLinePair. Every table has 65536 entries;
// the test sets and reads them while the server runs on its own thread.
//
// stop() takes the device off the link (TCP: listener and connections
// closed, RTU: the line is no longer read); start() brings it back on the
// same port or device. A stopped TCP device's port is held meanwhile
// (PortHold), so that no other socket takes it.
class ModbusTestServer {
public:
    struct Request {
        int function = 0;
        int address = 0;
        int count = 0;
        int unitId = 0;
        // When the request came in (steady clock: the same clock in every
        // process of the machine).
        std::chrono::steady_clock::time_point at{};
    };

    static std::unique_ptr<ModbusTestServer> tcp(int port = 0);
    static std::unique_ptr<ModbusTestServer> rtu(std::string device, int unitId, int baudRate = 115200,
                                                 char parity = 'N', int dataBits = 8, int stopBits = 1);
    ~ModbusTestServer();
    ModbusTestServer(ModbusTestServer const&) = delete;
    ModbusTestServer& operator=(ModbusTestServer const&) = delete;

    void start();
    void stop();
    int port() const { return boundPort; }

    void setHoldingRegisters(int address, std::vector<std::uint16_t> const& values);
    std::vector<std::uint16_t> holdingRegisters(int address, int count) const;
    void setInputRegisters(int address, std::vector<std::uint16_t> const& values);
    void setCoils(int address, std::vector<bool> const& values);
    std::vector<bool> coils(int address, int count) const;
    void setDiscreteInputs(int address, std::vector<bool> const& values);

    // Reads that touch these registers (of any table) are answered with the
    // exception "illegal data address".
    void failReads(int address, int count);
    // The same for writes (of coils or registers), which then change nothing.
    void failWrites(int address, int count);
    void clearFailures();

    // A read that touches these registers is recorded and then held: no
    // reply until releaseHeldReads() (or stop()), so that a test can act
    // while the master is known to wait in the middle of its read cycle.
    void holdReads(int address, int count);
    void releaseHeldReads();
    // Reads held now, waiting for their release.
    int heldReads() const;

    // Every read of holding registers first adds one to the registers it
    // reads, so that each poll sees every value changed.
    void changeRegistersOnEveryRead(bool on);

    // Devices that misbehave on the link. The next `count` replies go out
    // twice, back to back: the master finds the copy waiting as the reply
    // to its next request.
    void doubleReplies(int count);
    // Every reply goes out one byte at a time, with this pause before each
    // further byte, to its end whether or not the master still listens (zero:
    // at once). The server answers nothing else meanwhile.
    void trickleReplies(std::chrono::milliseconds pause);
    // Every reply goes out whole after this pause (zero: at once).
    void delayReplies(std::chrono::milliseconds delay);
    // TCP: every reply names this unit instead of the one asked (nullopt:
    // the one asked), as a gateway does that mixes up its devices.
    void replyAsUnit(std::optional<int> unit);
    // TCP: every request is taken and its link closed without a reply, as a
    // device does that accepts connections but fails at once; the server
    // goes on listening.
    void dropEveryRequest(bool on);
    // Whether a reply is being trickled now.
    bool trickling() const;
    // TCP: closes the links of the masters connected now and keeps
    // listening, as a device does that drops its links; returns once they
    // are closed.
    void dropConnections();

    // Every request seen, in order; on a serial line also those for other
    // units, which this device leaves unanswered (their unitId tells).
    std::vector<Request> requests() const;
    // The first request recorded (since the last clearRequests) that
    // `matches` accepts, waiting for it without polling: a waiting caller
    // takes no lock and no CPU from the device while it answers others.
    std::optional<Request> waitForRequest(std::function<bool(Request const&)> const& matches,
                                          std::chrono::milliseconds timeout) const;
    void clearRequests();

private:
    enum class Kind { Tcp, Rtu };
    ModbusTestServer(Kind kind, std::string device, int port, int unitId, int baudRate, char parity, int dataBits,
                     int stopBits);
    void run(modbus_t* context, int listenSocket);
    void serve(modbus_t* context, std::uint8_t const* query, int length);
    // Adds the request to those recorded and returns it; called with the
    // lock held.
    Request record(modbus_t* context, std::uint8_t const* query);
    // Sends the reply that `answer` makes on the context as the misbehaving
    // modes say; called with the lock held, which pauses give up.
    void send(modbus_t* context, std::function<void(modbus_t*)> const& answer, std::unique_lock<std::mutex>& lock);

    Kind kind;
    std::string device;
    int boundPort;
    int unitId;
    int baudRate;
    char parity;
    int dataBits;
    int stopBits;

    mutable std::mutex mutex;
    modbus_mapping_t* mapping = nullptr;
    std::vector<std::pair<int, int>> failures;
    std::vector<std::pair<int, int>> writeFailures;
    std::vector<std::pair<int, int>> holds;
    std::condition_variable released;
    mutable std::condition_variable recorded;
    int heldReadCount = 0;
    bool changeOnRead = false;
    int doubledReplies = 0;
    std::chrono::milliseconds tricklePause{0};
    std::chrono::milliseconds replyDelay{0};
    bool tricklingNow = false;
    bool dropRequested = false;
    std::optional<int> replyUnit;
    bool dropOnRequest = false;
    // serve() took a request that closes its link.
    bool dropCurrent = false;
    std::vector<Request> recordedRequests;

    std::atomic<bool> running{false};
    std::thread thread;
    std::unique_ptr<PortHold> portHold;
};

}  // namespace OstrelIot::Testing
