/*
 * Stands in for a Modbus device so that client code can run without a network or a serial line.
 * Reads and writes pass through `record`, which logs the call and decides whether it fails; on
 * success the data moves between the caller's buffer and one of four tables. Tests prepare tables
 * and failures first, run the client, then look at the tables and the log. One mutex guards this
 * state inside the methods, while the public fields can also be reached without it, which suits
 * tests that stay on one thread.
 */
#pragma once

#include "ILibmodbusFunctions.hpp"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DriverModbus::Testing {

// A device in memory behind the functions interface: tables of 65536
// entries, a log of the calls, and failures on demand (a call fails with -1
// and the chosen errno, as libmodbus does).
class FakeLibmodbusFunctions : public ILibmodbusFunctions {
public:
    // One logged request, kept even when it was made to fail. Reads leave `words` empty; a coil
    // write puts its value there as a single word.
    struct Call {
        std::string function;
        int address = 0;
        int count = 0;
        std::vector<std::uint16_t> words;  // written registers
    };

    // With 0x10000 entries every 16-bit address, 0 to 65535, has a place. Coils and discrete
    // inputs take a byte each, as libmodbus hands bits over.
    std::vector<std::uint16_t> holding = std::vector<std::uint16_t>(0x10000, 0);
    std::vector<std::uint16_t> input = std::vector<std::uint16_t>(0x10000, 0);
    std::vector<std::uint8_t> coils = std::vector<std::uint8_t>(0x10000, 0);
    std::vector<std::uint8_t> discrete = std::vector<std::uint8_t>(0x10000, 0);

    // errno of the next calls of a function ("modbus_connect",
    // "modbus_read_registers", ...), until cleared.
    void failWith(std::string const& function, int error) {
        std::lock_guard lock(mutex);
        // A second error for the same function replaces the first, and several functions can be
        // set to fail at the same time.
        failures[function] = error;
    }
    void clearFailures() {
        std::lock_guard lock(mutex);
        failures.clear();
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex);
        return log;
    }
    std::vector<Call> callsOf(std::string const& function) const {
        std::vector<Call> selected;
        // `calls` takes the lock and returns a copy. Locking here as well would deadlock, since
        // std::mutex is not recursive.
        for (auto const& call : calls()) {
            if (call.function == function) selected.push_back(call);
        }
        return selected;
    }
    void clearCalls() {
        std::lock_guard lock(mutex);
        log.clear();
    }
    // Holds "host:service" after a TCP context and the bare device path after a serial one; empty
    // until a context is created.
    std::optional<std::string> lastHost;
    int unitId = -1;
    char lastParity = 0;

    // Locked access for tests whose driver runs on a thread of its own.
    void setHolding(int address, std::uint16_t value) {
        std::lock_guard lock(mutex);
        holding[static_cast<std::size_t>(address)] = value;
    }
    std::uint16_t holdingAt(int address) const {
        std::lock_guard lock(mutex);
        return holding[static_cast<std::size_t>(address)];
    }
    char parity() const {
        std::lock_guard lock(mutex);
        return lastParity;
    }

    ModbusContext modbus_new_tcp_pi(std::string const& host, std::string const& service) override {
        std::lock_guard lock(mutex);
        lastHost = host + ":" + service;
        return context();
    }
    ModbusContext modbus_new_rtu(std::string const& device, int, char parity, int, int) override {
        std::lock_guard lock(mutex);
        lastHost = device;
        lastParity = parity;
        return context();
    }
    int modbus_connect(ModbusContext const&) override { return record({"modbus_connect", 0, 0, {}}); }
    // Leaves no entry in the log, so tests that count calls need not allow for it.
    int modbus_set_slave(ModbusContext const&, int unit) override {
        std::lock_guard lock(mutex);
        unitId = unit;
        return 0;
    }
    int modbus_read_bits(ModbusContext const&, int address, int count, std::uint8_t* bits) override {
        return read("modbus_read_bits", coils, address, count, bits);
    }
    int modbus_read_input_bits(ModbusContext const&, int address, int count, std::uint8_t* bits) override {
        return read("modbus_read_input_bits", discrete, address, count, bits);
    }
    int modbus_read_registers(ModbusContext const&, int address, int count, std::uint16_t* words) override {
        return read("modbus_read_registers", holding, address, count, words);
    }
    int modbus_read_input_registers(ModbusContext const&, int address, int count, std::uint16_t* words) override {
        return read("modbus_read_input_registers", input, address, count, words);
    }
    int modbus_write_bit(ModbusContext const&, int address, int value) override {
        // The log keeps the value as passed, while the coil table stores only 0 or 1.
        int const status = record({"modbus_write_bit", address, 1, {static_cast<std::uint16_t>(value)}});
        if (status >= 0) {
            std::lock_guard lock(mutex);
            coils[static_cast<std::size_t>(address)] = value ? 1 : 0;
        }
        return status;
    }
    int modbus_write_registers(ModbusContext const&, int address, int count, std::uint16_t const* words) override {
        std::vector<std::uint16_t> written(words, words + count);
        // Recorded before the table changes, so a call set to fail is logged but leaves the
        // registers as they were.
        int const status = record({"modbus_write_registers", address, count, written});
        if (status >= 0) {
            std::lock_guard lock(mutex);
            std::copy(written.begin(), written.end(), holding.begin() + address);
        }
        return status < 0 ? status : count;
    }
    int modbus_flush(ModbusContext const&) override { return record({"modbus_flush", 0, 0, {}}); }
    int modbus_set_byte_timeout(ModbusContext const&, std::uint32_t, std::uint32_t) override { return 0; }
    int interrupt(ModbusContext const&) override { return -1; }
    int link_check(ModbusContext const&) override { return 0; }

private:
    static ModbusContext context() {
        // An opaque handle that is never dereferenced.
        static char handle;
        // The deleter does nothing because the pointer is the address of a static char, not memory
        // from libmodbus. Contexts therefore share one address and cannot be told apart by it.
        return ModbusContext(reinterpret_cast<modbus_t*>(&handle), [](modbus_t*) {});
    }

    int record(Call call) {
        std::lock_guard lock(mutex);
        // The lookup has to come before the move, which may leave `call.function` empty.
        auto const failure = failures.find(call.function);
        log.push_back(std::move(call));
        if (failure != failures.end()) {
            // Set last, so that the allocation made by the log entry cannot overwrite the errno
            // the caller is about to read.
            errno = failure->second;
            return -1;
        }
        return 0;
    }

    // Shared by the bit and register reads, whose tables differ in element type. `address + count`
    // must not pass 0x10000, as the table is indexed without a check, and `out` needs room for
    // `count` elements.
    template <typename Table, typename Out>
    int read(char const* function, Table const& table, int address, int count, Out* out) {
        if (record({function, address, count, {}}) < 0) return -1;
        // `record` has released the mutex by now, so it can be taken again for the copy.
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i) out[i] = table[static_cast<std::size_t>(address + i)];
        return count;
    }

    // Mutable because const methods such as `calls` and `holdingAt` lock it too.
    mutable std::mutex mutex;
    std::map<std::string, int> failures;
    std::vector<Call> log;
};

}  // namespace OstrelIot::DriverModbus::Testing
