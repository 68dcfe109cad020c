/*
 * Turns the web server's named settings into typed members, and those members into the limit
 * structures that sessions, web servers and grids take. The member initializers are the one source
 * of default values: defaults() publishes them under their keys, and read() passes the same ones
 * as fallbacks. The three limit methods then derive their results from the members of one
 * configuration. They return by value and change nothing, so they can be called in any order, but
 * a result does not follow later changes to the configuration.
 */
#include "ServiceConfiguration.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"

#include <algorithm>

namespace OstrelIot::TessalWebserver {

ConfigurationMap ServiceConfiguration::defaults() {
    // A default-constructed object carries the member initializers, so changing a default there
    // changes it here and in read() alike.
    ServiceConfiguration const d;
    // Each key must be spelled as in read(). Nothing ties the two lists together, so a key changed
    // in one place only would publish a default under a name that read() does not look up.
    return {
        {"immediateWriteTagResponse", d.immediateWriteTagResponse},
        {"connectionTimeout", d.connectionTimeout},
        {"httpEnabled", d.httpEnabled},
        {"httpPort", d.httpPort},
        {"httpsEnabled", d.httpsEnabled},
        {"httpsPort", d.httpsPort},
        {"httpsCertificateFile", d.httpsCertificateFile},
        {"httpsKeyFile", d.httpsKeyFile},
        {"maxSessions", d.maxSessions},
        {"maxPendingMessages", d.maxPendingMessages},
        {"maxConnections", d.maxConnections},
        {"maxConnectionsPerAddress", d.maxConnectionsPerAddress},
        {"maxBodySize", d.maxBodySize},
        {"maxBodyBytesInFlight", d.maxBodyBytesInFlight},
        {"bodyIdleTimeout", d.bodyIdleTimeout},
        {"maxGridsPerSession", d.maxGridsPerSession},
        {"maxExportFilesPerSession", d.maxExportFilesPerSession},
    };
}

// Applies no ranges of its own: a grid count of 0 stays 0 in the member and becomes 1 only in
// gridLimits(), so code that uses the members directly sees the raw number.
ServiceConfiguration ServiceConfiguration::read(ConfigurationMap const& configuration) {
    using Reader = ConfigurationHelper;
    ServiceConfiguration const d;
    ServiceConfiguration c;
    c.immediateWriteTagResponse =
        Reader::readBoolDefault(configuration, "immediateWriteTagResponse", d.immediateWriteTagResponse);
    c.connectionTimeout = Reader::readNumberDefault(configuration, "connectionTimeout", d.connectionTimeout);
    c.httpEnabled = Reader::readBoolDefault(configuration, "httpEnabled", d.httpEnabled);
    c.httpPort = Reader::readNumberDefault(configuration, "httpPort", d.httpPort);
    c.httpsEnabled = Reader::readBoolDefault(configuration, "httpsEnabled", d.httpsEnabled);
    c.httpsPort = Reader::readNumberDefault(configuration, "httpsPort", d.httpsPort);
    c.httpsCertificateFile = Reader::readStringDefault(configuration, "httpsCertificateFile", d.httpsCertificateFile);
    c.httpsKeyFile = Reader::readStringDefault(configuration, "httpsKeyFile", d.httpsKeyFile);
    c.maxSessions = Reader::readNumberDefault(configuration, "maxSessions", d.maxSessions);
    c.maxPendingMessages = Reader::readNumberDefault(configuration, "maxPendingMessages", d.maxPendingMessages);
    c.maxConnections = Reader::readNumberDefault(configuration, "maxConnections", d.maxConnections);
    c.maxConnectionsPerAddress =
        Reader::readNumberDefault(configuration, "maxConnectionsPerAddress", d.maxConnectionsPerAddress);
    c.maxBodySize = Reader::readNumberDefault(configuration, "maxBodySize", d.maxBodySize);
    c.maxBodyBytesInFlight = Reader::readNumberDefault(configuration, "maxBodyBytesInFlight", d.maxBodyBytesInFlight);
    c.bodyIdleTimeout = Reader::readNumberDefault(configuration, "bodyIdleTimeout", d.bodyIdleTimeout);
    c.maxGridsPerSession = Reader::readNumberDefault(configuration, "maxGridsPerSession", d.maxGridsPerSession);
    c.maxExportFilesPerSession =
        Reader::readNumberDefault(configuration, "maxExportFilesPerSession", d.maxExportFilesPerSession);
    return c;
}

// The sweep period follows the time-out between 100 ms and 5 s: the default 8000 gives 5000, 2000
// stays 2000, and 0 gives 100, so the period is never zero.
SessionLimits ServiceConfiguration::sessionLimits() const {
    SessionLimits limits;
    limits.connectionTimeout = connectionTimeout;
    limits.maxSessions = maxSessions;
    // One setting bounds both sessions and connections per address (see serverLimits()), so
    // raising it for one raises it for the other.
    limits.maxSessionsPerAddress = maxConnectionsPerAddress;
    limits.maxPendingMessages = maxPendingMessages;
    // A session ends within 5 s after its time-out; a short time-out is
    // swept as often as it is long.
    limits.sweepPeriod = std::chrono::milliseconds(std::clamp<std::uint32_t>(connectionTimeout, 100, 5000));
    return limits;
}

Web::ServerSettings ServiceConfiguration::serverLimits() const {
    Web::ServerSettings limits;
    limits.maxConnections = maxConnections;
    limits.maxConnectionsPerAddress = maxConnectionsPerAddress;
    limits.bodyLimit = maxBodySize;
    // Shared by all bodies in flight: with the defaults, 24 MiB / 512 KiB leaves room for 48
    // bodies of full size.
    limits.bodyBudget = maxBodyBytesInFlight;
    limits.bodyIdleTimeout = std::chrono::milliseconds(bodyIdleTimeout);
    // A screen that reads no faster than its changes come is closed once as
    // much waits for it as for a screen that never opened its websocket.
    limits.websocketQueueBytes = Session::PENDING_BYTE_LIMIT;
    return limits;
}

}  // namespace OstrelIot::TessalWebserver

namespace OstrelIot::TessalWebserver {

// Zero does not mean "none" or "unlimited" here: it is raised to 1, so a session can be granted at
// least one grid and one export file.
GridLimits ServiceConfiguration::gridLimits() const {
    GridLimits limits;
    // The explicit template argument is needed because the literal 1 is an int, and std::max
    // cannot deduce one type from two different ones.
    limits.maxGridsPerSession = std::max<std::uint32_t>(maxGridsPerSession, 1);
    limits.maxExportFilesPerSession = std::max<std::uint32_t>(maxExportFilesPerSession, 1);
    return limits;
}

}  // namespace OstrelIot::TessalWebserver
