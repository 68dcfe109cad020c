#pragma once

// The attribute services on the session: Read and Write of whole requests,
// and of the Value attribute of one node; Browse of references.
#include "ServiceChannel.hpp"

namespace OstrelIot::OpcUa {

// Refused with BadConnectionClosed without an activated session.
ReadResponse readAttributes(ServiceChannel& channel, ReadRequest& request);
WriteResponse writeAttributes(ServiceChannel& channel, WriteRequest& request);
// The Browse service of the View set, refused the same way.
BrowseResponse browseReferences(ServiceChannel& channel, BrowseRequest& request);
// The service result, or when that is Good the status of the one value or
// write. An empty value reads as an empty variant.
StatusCode readValueAttribute(ServiceChannel& channel, NodeId const& nodeId, Variant& value);
StatusCode writeValueAttribute(ServiceChannel& channel, NodeId const& nodeId, Variant const& value);

}  // namespace OstrelIot::OpcUa
