#pragma once

#include "ostrel/core/TagValue.hpp"
#include "GridHandling.hpp"
#include "SessionManagement.hpp"
#include "ostrel/web/ServerSettings.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::TessalWebserver {

// The settings of "tessal-webserver", read with their defaults.
struct ServiceConfiguration {
    bool immediateWriteTagResponse = true;
    std::uint32_t connectionTimeout = 8000;
    bool httpEnabled = true;
    std::uint16_t httpPort = 16700;
    bool httpsEnabled = false;
    std::uint16_t httpsPort = 17700;
    std::string httpsCertificateFile;
    std::string httpsKeyFile;
    // Bounds of the memory that browsers can make the server hold.
    std::uint32_t maxSessions = 1000;
    std::uint32_t maxPendingMessages = 1000;
    // Bounds of what clients can make each server hold: open connections,
    // the size of one request body, the body bytes of all requests at once,
    // and how long (ms) a body may pause.
    std::uint32_t maxConnections = 512;
    std::uint32_t maxConnectionsPerAddress = 64;
    // Every route parses its whole body on the loop: a body of 512 KiB of
    // the costliest JSON (short numbers) takes about 60 ms of CPU to parse
    // and drop again, one of 16 MiB three seconds (bench-json-body).
    std::uint32_t maxBodySize = 512 * 1024;
    // Bodies held at once: what the process holds for them passes their
    // count by the pieces and the room of bodies cut short that the heap
    // keeps, some 1.8 times with 512 connections at once
    // (bench-hostile-bounds bodies_in_flight: +105 MB at 64 MiB, +45 MB at
    // 24 MiB), so that the budget stays within +64 MB.
    std::uint32_t maxBodyBytesInFlight = 24 * 1024 * 1024;
    // As long as a header may take (the web layer's default).
    std::uint32_t bodyIdleTimeout = 5000;
    // Open grids of one session, and exported files that wait for their
    // download in one session (beyond it the oldest is dropped).
    std::uint32_t maxGridsPerSession = 100;
    std::uint32_t maxExportFilesPerSession = 32;

    static ConfigurationMap defaults();
    static ServiceConfiguration read(ConfigurationMap const& configuration);

    SessionLimits sessionLimits() const;
    Web::ServerSettings serverLimits() const;
    GridLimits gridLimits() const;
};

}  // namespace OstrelIot::TessalWebserver
