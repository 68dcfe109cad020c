#pragma once

#include "ostrel/waits/WaitInterrupt.hpp"

#include <chrono>
#include <memory>
#include <string>

struct addrinfo;

namespace OstrelIot {

// The addresses of a host for a TCP connection, within a deadline and
// ended by an interrupt. A name is looked up by getaddrinfo, which blocks
// for as long as the name service takes (its time-outs and retries run to
// many seconds) and cannot be interrupted: it runs on a thread of its own,
// and the wait for it ends with the deadline or the interrupt. The thread
// then finishes on its own and its answer is dropped. An address needs no
// lookup and no thread.
struct HostAddresses {
    enum class Outcome { Found, NotFound, TimedOut, Interrupted, NoThread };
    Outcome outcome = Outcome::NotFound;
    // The list getaddrinfo gave, when found.
    std::shared_ptr<addrinfo> addresses;
};

// `flags`: further getaddrinfo flags (AI_ADDRCONFIG...); the service is a
// port number.
HostAddresses lookUpHost(std::string const& host, std::string const& port,
                         std::chrono::steady_clock::time_point deadline, WaitInterrupt const* interrupt,
                         int flags = 0);

}  // namespace OstrelIot
