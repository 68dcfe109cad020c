#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace OstrelIot::SystemService {

// Which connections each driver service was given last, counted by
// generation. A driver restart (queued on the host's loop) reads the running
// connections before it stops the driver and hands them to the new run,
// which starts without any. New connections may arrive meanwhile from
// another thread: handed into the old run, they would be lost with it, and
// the old ones handed back over them. So a restart hands back only what it
// read if no newer connections arrived since; otherwise the newest win.
//
// Setting, reading and handing back hold one lock, so none of them
// interleaves with another; the project file is written before that lock is
// taken, under a lock of the setters alone, so that a restart never waits
// for the disk while two setters still never cross between their file and
// their driver. The driver's own locks are taken inside it; neither a
// driver nor the project file calls back into this class.
class ConnectionGenerations {
public:
    struct Taken {
        std::uint64_t generation = 0;
        Connections connections;
    };

    // Writes the service's new connections to the project (`write`), and
    // only once they are there gives them to the service as its next
    // generation. What `write` raises reaches the caller, and then neither
    // the service nor its generation changes.
    void set(std::string const& serviceName, IConnectionConfigurable& service, Connections const& connections,
             std::function<void()> const& write);
    // The service's generation and running connections, before a restart.
    Taken take(std::string const& serviceName, IConnectionConfigurable& service);
    // After the restart: what was taken if still the newest generation and
    // the new run holds none, else the newest connections set since.
    void handBack(std::string const& serviceName, IConnectionConfigurable& service, Taken taken);

private:
    struct Entry {
        std::uint64_t generation = 0;
        // Set with every new generation.
        Connections newest;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    // Held by a setter from its write to its hand-over; taken before `mutex`.
    std::mutex setting;
};

}  // namespace OstrelIot::SystemService
