#pragma once

// What a secured connection needs before its channel opens: the server's
// endpoints over a channel without security, the endpoint, the trust
// decision on its certificate and the channel's security.
#include "ServiceChannel.hpp"

#include <memory>
#include <string>

namespace OstrelIot::OpcUa {

// The discovery channel's requests take their headers from `channel`.
StatusCode prepareChannelSecurity(ServiceChannel& channel, ClientConfig const& config, ClientStatistics& statistics,
                                  EndpointAddress const& address, std::string const& endpointUrl,
                                  std::unique_ptr<ChannelSecurity>& security);

}  // namespace OstrelIot::OpcUa
