/*
 * Plays a Modbus device over TCP or a serial line, with libmodbus doing the protocol on a thread
 * of its own. That thread polls for requests in run(), and serve() records each one, applies the
 * holds and failures a test has set and passes the answer to send(), which can delay, split,
 * repeat or relabel it. Tests change tables and settings from their own threads, so both sides
 * share one mutex. The condition variable "recorded" announces requests and finished drops,
 * "released" ends holds and pauses. After stop(), start() brings the device back with the same
 * tables.
 */
#include "ostrel/testing/ModbusTestServer.hpp"

#include "ostrel/core/LowDescriptors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace OstrelIot::Testing {

namespace {

// One entry for each 16-bit address, 0 to 65535, so an address taken from a request always lies
// inside its table.
constexpr int TABLE_SIZE = 0x10000;

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error(what + ": " + modbus_strerror(errno)); }

bool isRead(int function) { return function == 0x01 || function == 0x02 || function == 0x03 || function == 0x04; }

bool isWrite(int function) { return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10; }

// Both ranges are half open. A range of 5 from address 10 covers 10 to 14: a request for address
// 14 touches it (14 < 15 and 10 < 15), one for address 15 does not.
bool touches(std::vector<std::pair<int, int>> const& ranges, int address, int count) {
    return std::any_of(ranges.begin(), ranges.end(), [&](auto const& range) {
        return address < range.first + range.second && range.first < address + count;
    });
}

}  // namespace

ModbusTestServer::ModbusTestServer(Kind kind, std::string device, int port, int unitId, int baudRate, char parity,
                                   int dataBits, int stopBits)
    : kind(kind),
      device(std::move(device)),
      boundPort(port),
      unitId(unitId),
      baudRate(baudRate),
      parity(parity),
      dataBits(dataBits),
      stopBits(stopBits),
      mapping(modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE)) {
    if (mapping == nullptr) {
        fail("modbus_mapping_new");
    }
}

// Port 0 lets the system choose; start() replaces it with the port really bound. The serial
// settings passed here are not used for TCP.
std::unique_ptr<ModbusTestServer> ModbusTestServer::tcp(int port) {
    std::unique_ptr<ModbusTestServer> server(new ModbusTestServer(Kind::Tcp, {}, port, 0, 0, 'N', 8, 1));
    server->start();
    return server;
}

std::unique_ptr<ModbusTestServer> ModbusTestServer::rtu(std::string device, int unitId, int baudRate, char parity,
                                                        int dataBits, int stopBits) {
    std::unique_ptr<ModbusTestServer> server(
        new ModbusTestServer(Kind::Rtu, std::move(device), 0, unitId, baudRate, parity, dataBits, stopBits));
    server->start();
    return server;
}

// The thread reads and writes the mapping, so it must be joined before the mapping is freed.
ModbusTestServer::~ModbusTestServer() {
    stop();
    modbus_mapping_free(mapping);
}

// Opens the port or line on the caller's thread, so a failure is thrown here and a master can
// connect as soon as this returns. The context and the listening socket then belong to run(),
// which releases them.
void ModbusTestServer::start() {
    if (running) {
        return;
    }
    modbus_t* context = nullptr;
    int listenSocket = -1;
    if (kind == Kind::Tcp) {
        // After a stop, boundPort still holds the earlier port, so a restarted device is found
        // where it was.
        context = modbus_new_tcp("127.0.0.1", boundPort);
        if (context == nullptr) {
            fail("modbus_new_tcp");
        }
        listenSocket = modbus_tcp_listen(context, 8);
        if (listenSocket < 0) {
            modbus_free(context);
            fail("modbus_tcp_listen");
        }
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        // Back on the port: the hold that kept it meanwhile can go.
        portHold.reset();
    } else {
        context = modbus_new_rtu(device.c_str(), baudRate, parity, dataBits, stopBits);
        if (context == nullptr) {
            fail("modbus_new_rtu");
        }
        modbus_set_slave(context, unitId);
        // After a request for another unit, libmodbus's server side expects
        // that unit's reply on the line and takes the next frame for it. The
        // other units of a test are absent: their reply is not waited for
        // long, so that the next request is this unit's own again.
        modbus_set_response_timeout(context, 0, 50000);
        if (modbus_connect(context) < 0) {
            modbus_free(context);
            fail("modbus_connect " + device);
        }
        // Requests sent while the device was away are not answered late.
        modbus_flush(context);
    }
    // Set before the thread exists, as run() would otherwise find it false and end at once.
    running = true;
    thread = std::thread([this, context, listenSocket] { run(context, listenSocket); });
}

void ModbusTestServer::stop() {
    {
        // Changed under the mutex so that a thread which has just checked its condition, but does
        // not sleep yet, cannot miss the notifications below.
        std::lock_guard lock(mutex);
        running = false;
    }
    // This ends held reads and the pauses in send(); the next one frees dropConnections(). A
    // waitForRequest() does not look at the running flag and goes on to its deadline.
    released.notify_all();
    recorded.notify_all();
    // Without a thread there is nothing to join, so a second stop() does no harm. The port can be
    // held only after the join, because run() closes the listening socket as it ends.
    if (thread.joinable()) {
        thread.join();
        // Nobody else takes the port until start() brings the device back.
        if (kind == Kind::Tcp) portHold = std::make_unique<PortHold>(static_cast<std::uint16_t>(boundPort));
    }
}

// The client list is touched by this thread alone. Requests are served one after the other, so a
// held read or a delayed reply keeps the other clients waiting too.
void ModbusTestServer::run(modbus_t* context, int listenSocket) {
    std::vector<int> clients;
    std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH > MODBUS_RTU_MAX_ADU_LENGTH ? MODBUS_TCP_MAX_ADU_LENGTH
                                                                                          : MODBUS_RTU_MAX_ADU_LENGTH);
    std::vector<pollfd> fds;
    while (running) {
        if (kind == Kind::Tcp) {
            std::lock_guard lock(mutex);
            // Connections are closed here rather than in dropConnections(), which only sets the
            // flag and waits for this notification.
            if (dropRequested) {
                for (int const client : clients) LowDescriptors::close(client);
                clients.clear();
                dropRequested = false;
                recorded.notify_all();
            }
        }
        // Rebuilt every round: entry 0 is the listening socket or the serial line, TCP clients
        // follow from 1. The loop over clients below walks this snapshot, so it may erase from the
        // client list, and a client accepted in this round is first read in the next.
        fds.clear();
        if (kind == Kind::Tcp) {
            fds.push_back({listenSocket, POLLIN, 0});
            for (int const client : clients) {
                fds.push_back({client, POLLIN, 0});
            }
        } else {
            fds.push_back({modbus_get_socket(context), POLLIN, 0});
        }
        // A short wait so that stop() is noticed; readiness ends it at once.
        if (poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        if (kind == Kind::Rtu) {
            if (fds[0].revents & POLLIN) {
                int const length = modbus_receive(context, query.data());
                if (length > 0) {
                    serve(context, query.data(), length);
                } else if (length == 0) {
                    // A request for another unit of the line: recorded, not answered.
                    {
                        std::lock_guard lock(mutex);
                        record(context, query.data());
                    }
                    modbus_receive(context, query.data());  // the other unit's reply, which never comes
                }
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // libmodbus's server side waits on its clients with select() too.
            int const accepted = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            int const client = LowDescriptors::moveBelowSelectLimit(accepted);
            if (client < 0 && accepted >= 0) {
                close(accepted);
            }
            if (client >= 0) {
                // Without this the system may gather small writes, and the single bytes of a
                // trickled reply could arrive together.
                int const on = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                clients.push_back(client);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // Hang-ups and errors go through modbus_receive too, whose negative result then closes
            // the connection.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // One context serves all clients: it is pointed at the client whose request is read,
            // and the reply goes out the same way.
            modbus_set_socket(context, fds[i].fd);
            int const length = modbus_receive(context, query.data());
            if (length > 0) {
                serve(context, query.data(), length);
            }
            bool dropped = false;
            {
                std::lock_guard lock(mutex);
                // Taken and reset in one step, so that a drop asked for by serve() closes this
                // connection and not the next one as well.
                dropped = std::exchange(dropCurrent, false);
            }
            if (length < 0 || dropped) {
                LowDescriptors::close(fds[i].fd);
                clients.erase(std::remove(clients.begin(), clients.end(), fds[i].fd), clients.end());
            }
        }
    }
    for (int const client : clients) {
        LowDescriptors::close(client);
    }
    if (listenSocket >= 0) {
        close(listenSocket);
    }
    // For TCP the context may still carry the number of a client descriptor closed above, so it is
    // detached; the serial line was opened by the context and is closed through it.
    if (kind == Kind::Tcp) {
        modbus_set_socket(context, -1);
    } else {
        modbus_close(context);
    }
    modbus_free(context);
}

// The caller holds the mutex. The header length is the position of the function code, and the byte
// before it is the unit. The bytes 03 00 10 00 02 from there on give function 3, address 16 and
// count 2. Functions 5 and 6 carry a value in place of the count, so they count as one.
ModbusTestServer::Request ModbusTestServer::record(modbus_t* context, std::uint8_t const* query) {
    int const offset = modbus_get_header_length(context);
    int const function = query[offset];
    int const address = (query[offset + 1] << 8) | query[offset + 2];
    int const count = (function == 0x05 || function == 0x06) ? 1 : ((query[offset + 3] << 8) | query[offset + 4]);
    recordedRequests.push_back({function, address, count, query[offset - 1], std::chrono::steady_clock::now()});
    recorded.notify_all();
    return recordedRequests.back();
}

void ModbusTestServer::serve(modbus_t* context, std::uint8_t const* query, int length) {
    std::unique_lock lock(mutex);
    // Recorded before anything else, so a test sees requests that are held, refused or dropped as
    // well. It is a copy, because clearRequests() may empty the list while a hold waits below.
    Request const request = record(context, query);
    int const function = request.function;
    int const address = request.address;
    int const count = request.count;
    if (dropOnRequest && kind == Kind::Tcp) {
        dropCurrent = true;
        return;
    }
    if (isRead(function) && touches(holds, address, count)) {
        ++heldReadCount;
        // The wait gives up the mutex, so tests can go on using the server. Failures and register
        // values are looked at only afterwards: what a test changes during the hold shows in this
        // reply.
        released.wait(lock, [&] { return !touches(holds, address, count) || !running; });
        --heldReadCount;
    }
    if ((isRead(function) && touches(failures, address, count)) ||
        (isWrite(function) && touches(writeFailures, address, count))) {
        send(
            context,
            [query](modbus_t* replying) {
                modbus_reply_exception(replying, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            },
            lock);
        return;
    }
    // Raised before the reply is built, so the master reads the new values: a register at 7 is
    // answered as 8, one at 65535 wraps to 0. The loop stops at the end of the table.
    if (changeOnRead && function == 0x03) {
        for (int i = 0; i < count && address + i < 65536; ++i) ++mapping->tab_registers[address + i];
    }
    // modbus_reply also carries out writes on the mapping, so a written value is in the tables
    // before a delayed reply leaves.
    send(
        context, [this, query, length](modbus_t* replying) { modbus_reply(replying, query, length, mapping); }, lock);
}

// Must be called with the lock held; the pauses below release it while they wait. The modes
// combine in a fixed order: unit, delay, then either trickling or doubling. A trickled reply is
// not doubled and uses up none of the doubled count.
void ModbusTestServer::send(modbus_t* context, std::function<void(modbus_t*)> const& answer,
                            std::unique_lock<std::mutex>& lock) {
    if (doubledReplies == 0 && tricklePause.count() == 0 && replyDelay.count() == 0 && !replyUnit) {
        answer(context);
        return;
    }
    // The library writes the reply to the context's descriptor: it writes
    // to one end of a socket pair instead, and the reply is taken from the
    // other end and sent as the mode says.
    int const link = modbus_get_socket(context);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    modbus_set_socket(context, pair[0]);
    answer(context);
    modbus_set_socket(context, link);
    std::vector<std::uint8_t> reply(MODBUS_TCP_MAX_ADU_LENGTH > MODBUS_RTU_MAX_ADU_LENGTH ? MODBUS_TCP_MAX_ADU_LENGTH
                                                                                          : MODBUS_RTU_MAX_ADU_LENGTH);
    // The answer has already been written in full, so there is nothing to wait for; when the
    // library wrote nothing, this returns at once and no reply is sent.
    auto const size = recv(pair[1], reply.data(), reply.size(), MSG_DONTWAIT);
    close(pair[0]);
    close(pair[1]);
    if (size <= 0) return;
    reply.resize(static_cast<std::size_t>(size));
    // The unit identifier is the last byte of the TCP header.
    if (replyUnit && kind == Kind::Tcp && reply.size() > 6) reply[6] = static_cast<std::uint8_t>(*replyUnit);
    // A master that went away is not noticed: a real device goes on too.
    auto const put = [&](std::uint8_t const* bytes, std::size_t count) {
        if (kind == Kind::Tcp) {
            (void)::send(link, bytes, count, MSG_NOSIGNAL);
        } else {
            (void)::write(link, bytes, count);
        }
    };
    // Only a stop cuts the delay short, and the reply is then discarded; releasing held reads
    // wakes this wait but does not end it.
    if (replyDelay.count() > 0 && released.wait_for(lock, replyDelay, [&] { return !running; })) return;
    if (tricklePause.count() > 0) {
        tricklingNow = true;
        for (std::size_t i = 0; i < reply.size(); ++i) {
            // No pause before the first byte: a reply of 12 bytes with a pause of 50 ms has 11
            // pauses and takes about 550 ms. The pause is read again for each byte, so a change
            // applies within a reply.
            if (i > 0 && released.wait_for(lock, tricklePause, [&] { return !running; })) break;
            put(&reply[i], 1);
        }
        tricklingNow = false;
        return;
    }
    put(reply.data(), reply.size());
    // With a count of 2, the next two replies are each sent twice and the third once.
    if (doubledReplies > 0) {
        --doubledReplies;
        put(reply.data(), reply.size());
    }
}

// Changes TCP replies only; an empty value brings back the unit of the request.
void ModbusTestServer::replyAsUnit(std::optional<int> unit) {
    std::lock_guard lock(mutex);
    replyUnit = unit;
}

void ModbusTestServer::dropEveryRequest(bool on) {
    std::lock_guard lock(mutex);
    dropOnRequest = on;
}

void ModbusTestServer::doubleReplies(int count) {
    std::lock_guard lock(mutex);
    doubledReplies = count;
}

void ModbusTestServer::trickleReplies(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex);
    tricklePause = pause;
}

void ModbusTestServer::delayReplies(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    replyDelay = delay;
}

// Returns once the server thread has closed its clients, or when the server is not running. During
// a held read that thread is busy, and this waits with it.
void ModbusTestServer::dropConnections() {
    std::unique_lock lock(mutex);
    dropRequested = true;
    recorded.wait(lock, [&] { return !dropRequested || !running; });
}

bool ModbusTestServer::trickling() const {
    std::lock_guard lock(mutex);
    return tricklingNow;
}

void ModbusTestServer::changeRegistersOnEveryRead(bool on) {
    std::lock_guard lock(mutex);
    changeOnRead = on;
}

// The values must fit between the address and the end of the table. Replies are built under the
// same mutex, so no read sees only part of the block.
void ModbusTestServer::setHoldingRegisters(int address, std::vector<std::uint16_t> const& values) {
    std::lock_guard lock(mutex);
    std::copy(values.begin(), values.end(), mapping->tab_registers + address);
}

std::vector<std::uint16_t> ModbusTestServer::holdingRegisters(int address, int count) const {
    std::lock_guard lock(mutex);
    return {mapping->tab_registers + address, mapping->tab_registers + address + count};
}

void ModbusTestServer::setInputRegisters(int address, std::vector<std::uint16_t> const& values) {
    std::lock_guard lock(mutex);
    std::copy(values.begin(), values.end(), mapping->tab_input_registers + address);
}

void ModbusTestServer::setCoils(int address, std::vector<bool> const& values) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The mapping keeps one byte for each coil, holding 0 or 1.
        mapping->tab_bits[static_cast<std::size_t>(address) + i] = values[i] ? 1 : 0;
    }
}

std::vector<bool> ModbusTestServer::coils(int address, int count) const {
    std::lock_guard lock(mutex);
    std::vector<bool> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(mapping->tab_bits[address + i] != 0);
    }
    return values;
}

void ModbusTestServer::setDiscreteInputs(int address, std::vector<bool> const& values) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < values.size(); ++i) {
        mapping->tab_input_bits[static_cast<std::size_t>(address) + i] = values[i] ? 1 : 0;
    }
}

// Ranges add up until clearFailures() removes them; a read that touches one even partly is refused
// as a whole.
void ModbusTestServer::failReads(int address, int count) {
    std::lock_guard lock(mutex);
    failures.emplace_back(address, count);
}

void ModbusTestServer::failWrites(int address, int count) {
    std::lock_guard lock(mutex);
    writeFailures.emplace_back(address, count);
}

void ModbusTestServer::clearFailures() {
    std::lock_guard lock(mutex);
    failures.clear();
    writeFailures.clear();
}

void ModbusTestServer::holdReads(int address, int count) {
    std::lock_guard lock(mutex);
    holds.emplace_back(address, count);
}

// Removes every held range, not a single one; the waiting read then finds none left and goes on.
void ModbusTestServer::releaseHeldReads() {
    {
        std::lock_guard lock(mutex);
        holds.clear();
    }
    released.notify_all();
}

// At most 1, as one thread serves all requests.
int ModbusTestServer::heldReads() const {
    std::lock_guard lock(mutex);
    return heldReadCount;
}

std::vector<ModbusTestServer::Request> ModbusTestServer::requests() const {
    std::lock_guard lock(mutex);
    return recordedRequests;
}

// Requests recorded before the call count too. The condition runs with the mutex held, so it must
// not call back into this server. Each request is looked at once: after three without a match, the
// wait lasts until the list no longer holds three.
std::optional<ModbusTestServer::Request> ModbusTestServer::waitForRequest(
    std::function<bool(Request const&)> const& matches, std::chrono::milliseconds timeout) const {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    std::size_t looked = 0;
    for (;;) {
        // A clearRequests meanwhile starts the list anew.
        if (looked > recordedRequests.size()) looked = 0;
        for (; looked < recordedRequests.size(); ++looked) {
            if (matches(recordedRequests[looked])) return recordedRequests[looked];
        }
        if (!recorded.wait_until(lock, deadline, [&] { return recordedRequests.size() != looked; })) {
            return std::nullopt;
        }
    }
}

void ModbusTestServer::clearRequests() {
    std::lock_guard lock(mutex);
    recordedRequests.clear();
}

}  // namespace OstrelIot::Testing
