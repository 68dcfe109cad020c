#pragma once

#include "ostrel/core/LogText.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace OstrelIot::DriverOpcua {

// The log of one connection across all its connection attempts. A
// connection that cannot be made is tried again every 3 s, for ever; an
// untrusted server certificate, an unusable key or a refused login would
// otherwise write the same error at every attempt. Here each error or
// warning text is written once per outage: from one successful connect to
// the next, a text already written is not written again. The driver's
// "Connected with" line marks the recovery. A server that lets the client
// connect and then fails it (an answer refused, say) makes an outage of
// every attempt: outages and information lines are held to the repeat
// limiter's budget, so that such a server does not fill the log either.
class OPCUAConnectionLogger final : public IDriverLogger {
public:
    // Distinct texts one outage may write; then one line says the rest is
    // held back, so that a peer cannot make the log grow without bound.
    static constexpr std::size_t MAX_TEXTS = 16;

    explicit OPCUAConnectionLogger(std::shared_ptr<IDriverLogger> logger) : logger(std::move(logger)) {}

    void info(std::string const& text) override {
        if (auto const more = repeats.admit("information")) logger->info(text + *more);
    }
    void verbose(std::string const& text) override { logger->verbose(text); }
    void warning(std::string const& text) override {
        if (firstTime(text)) logger->warning(text);
    }
    void error(std::string const& text) override {
        if (firstTime(text)) logger->error(text);
    }
    // The connection is made: the next outage writes its causes again,
    // within the limiter's budget of outages.
    void connected() {
        if (!repeats.admit("outage")) return;
        std::lock_guard lock(mutex);
        written.clear();
        full = false;
    }

private:
    bool firstTime(std::string const& text) {
        std::lock_guard lock(mutex);
        if (written.count(text) != 0 || full) return false;
        if (written.size() == MAX_TEXTS) {
            full = true;
            logger->error("Further errors of this connection are not shown until it connects");
            return false;
        }
        written.insert(text);
        return true;
    }

    std::shared_ptr<IDriverLogger> logger;
    std::mutex mutex;
    std::set<std::string> written;
    LogRepeatLimiter repeats;
    bool full = false;
};

}  // namespace OstrelIot::DriverOpcua
