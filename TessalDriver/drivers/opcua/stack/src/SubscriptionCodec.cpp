// The wire form of the subscription services and of the notifications a
// Publish response carries: their field lists (FieldCodec.hpp).
#include "FieldCodec.hpp"

#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa {

// The binary encoding has no field names or tags, so the order given here is the order of the
// bytes and must stay that of the OPC UA standard. Two neighbours of one type, such as
// revisedLifetimeCount and revisedMaxKeepAliveCount (both UInt32), would swap their values without
// a decoding error if their places changed. A field left out shifts whatever follows it. The
// DataChangeNotification list has a second reader: Subscriptions::deliverNotifications() takes the
// array length and then the items one at a time by the MonitoredItemNotification list, which works
// only while monitoredItems comes first.
OSTREL_OPCUA_FIELDS(CreateSubscriptionRequest, v.requestHeader, v.requestedPublishingInterval, v.requestedLifetimeCount,
                    v.requestedMaxKeepAliveCount, v.maxNotificationsPerPublish, v.publishingEnabled, v.priority)
OSTREL_OPCUA_FIELDS(CreateSubscriptionResponse, v.responseHeader, v.subscriptionId, v.revisedPublishingInterval,
                    v.revisedLifetimeCount, v.revisedMaxKeepAliveCount)
OSTREL_OPCUA_FIELDS(MonitoringParameters, v.clientHandle, v.samplingInterval, v.filter, v.queueSize, v.discardOldest)
OSTREL_OPCUA_FIELDS(MonitoredItemCreateRequest, v.itemToMonitor, v.monitoringMode, v.requestedParameters)
OSTREL_OPCUA_FIELDS(MonitoredItemCreateResult, v.statusCode, v.monitoredItemId, v.revisedSamplingInterval,
                    v.revisedQueueSize, v.filterResult)
OSTREL_OPCUA_FIELDS(CreateMonitoredItemsRequest, v.requestHeader, v.subscriptionId, v.timestampsToReturn,
                    v.itemsToCreate)
OSTREL_OPCUA_FIELDS(CreateMonitoredItemsResponse, v.responseHeader, v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(DeleteSubscriptionsRequest, v.requestHeader, v.subscriptionIds)
OSTREL_OPCUA_FIELDS(DeleteSubscriptionsResponse, v.responseHeader, v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(SubscriptionAcknowledgement, v.subscriptionId, v.sequenceNumber)
OSTREL_OPCUA_FIELDS(PublishRequest, v.requestHeader, v.subscriptionAcknowledgements)
OSTREL_OPCUA_FIELDS(NotificationMessage, v.sequenceNumber, v.publishTime, v.notificationData)
OSTREL_OPCUA_FIELDS(PublishResponse, v.responseHeader, v.subscriptionId, v.availableSequenceNumbers,
                    v.moreNotifications, v.notificationMessage, v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(MonitoredItemNotification, v.clientHandle, v.value)
OSTREL_OPCUA_FIELDS(DataChangeNotification, v.monitoredItems, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(StatusChangeNotification, v.status, v.diagnosticInfo)

}  // namespace OstrelIot::OpcUa
