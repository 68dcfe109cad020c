// The wire form of the subscription services and of the notifications a
// Publish response carries.
#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa {

namespace {

template <typename Enum> void writeEnum(BinaryEncoder& e, Enum value) {
    e.writeUInt32(static_cast<std::uint32_t>(value));
}
template <typename Enum> Enum readEnum(BinaryDecoder& d) { return static_cast<Enum>(d.readUInt32()); }

}  // namespace

void encode(BinaryEncoder& e, CreateSubscriptionRequest const& v) {
    encode(e, v.requestHeader);
    e.writeDouble(v.requestedPublishingInterval);
    e.writeUInt32(v.requestedLifetimeCount);
    e.writeUInt32(v.requestedMaxKeepAliveCount);
    e.writeUInt32(v.maxNotificationsPerPublish);
    e.writeBoolean(v.publishingEnabled);
    e.writeByte(v.priority);
}

void decode(BinaryDecoder& d, CreateSubscriptionRequest& v) {
    decode(d, v.requestHeader);
    v.requestedPublishingInterval = d.readDouble();
    v.requestedLifetimeCount = d.readUInt32();
    v.requestedMaxKeepAliveCount = d.readUInt32();
    v.maxNotificationsPerPublish = d.readUInt32();
    v.publishingEnabled = d.readBoolean();
    v.priority = d.readByte();
}

void encode(BinaryEncoder& e, CreateSubscriptionResponse const& v) {
    encode(e, v.responseHeader);
    e.writeUInt32(v.subscriptionId);
    e.writeDouble(v.revisedPublishingInterval);
    e.writeUInt32(v.revisedLifetimeCount);
    e.writeUInt32(v.revisedMaxKeepAliveCount);
}

void decode(BinaryDecoder& d, CreateSubscriptionResponse& v) {
    decode(d, v.responseHeader);
    v.subscriptionId = d.readUInt32();
    v.revisedPublishingInterval = d.readDouble();
    v.revisedLifetimeCount = d.readUInt32();
    v.revisedMaxKeepAliveCount = d.readUInt32();
}

void encode(BinaryEncoder& e, MonitoringParameters const& v) {
    e.writeUInt32(v.clientHandle);
    e.writeDouble(v.samplingInterval);
    encode(e, v.filter);
    e.writeUInt32(v.queueSize);
    e.writeBoolean(v.discardOldest);
}

void decode(BinaryDecoder& d, MonitoringParameters& v) {
    v.clientHandle = d.readUInt32();
    v.samplingInterval = d.readDouble();
    decode(d, v.filter);
    v.queueSize = d.readUInt32();
    v.discardOldest = d.readBoolean();
}

void encode(BinaryEncoder& e, MonitoredItemCreateRequest const& v) {
    encode(e, v.itemToMonitor);
    writeEnum(e, v.monitoringMode);
    encode(e, v.requestedParameters);
}

void decode(BinaryDecoder& d, MonitoredItemCreateRequest& v) {
    decode(d, v.itemToMonitor);
    v.monitoringMode = readEnum<MonitoringMode>(d);
    decode(d, v.requestedParameters);
}

void encode(BinaryEncoder& e, MonitoredItemCreateResult const& v) {
    e.writeUInt32(v.statusCode);
    e.writeUInt32(v.monitoredItemId);
    e.writeDouble(v.revisedSamplingInterval);
    e.writeUInt32(v.revisedQueueSize);
    encode(e, v.filterResult);
}

void decode(BinaryDecoder& d, MonitoredItemCreateResult& v) {
    v.statusCode = d.readUInt32();
    v.monitoredItemId = d.readUInt32();
    v.revisedSamplingInterval = d.readDouble();
    v.revisedQueueSize = d.readUInt32();
    decode(d, v.filterResult);
}

void encode(BinaryEncoder& e, CreateMonitoredItemsRequest const& v) {
    encode(e, v.requestHeader);
    e.writeUInt32(v.subscriptionId);
    writeEnum(e, v.timestampsToReturn);
    encodeArray(e, v.itemsToCreate);
}

void decode(BinaryDecoder& d, CreateMonitoredItemsRequest& v) {
    decode(d, v.requestHeader);
    v.subscriptionId = d.readUInt32();
    v.timestampsToReturn = readEnum<TimestampsToReturn>(d);
    decodeArray(d, v.itemsToCreate);
}

void encode(BinaryEncoder& e, CreateMonitoredItemsResponse const& v) {
    encode(e, v.responseHeader);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, CreateMonitoredItemsResponse& v) {
    decode(d, v.responseHeader);
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, DeleteSubscriptionsRequest const& v) {
    encode(e, v.requestHeader);
    encodeArray(e, v.subscriptionIds);
}

void decode(BinaryDecoder& d, DeleteSubscriptionsRequest& v) {
    decode(d, v.requestHeader);
    decodeArray(d, v.subscriptionIds);
}

void encode(BinaryEncoder& e, DeleteSubscriptionsResponse const& v) {
    encode(e, v.responseHeader);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, DeleteSubscriptionsResponse& v) {
    decode(d, v.responseHeader);
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, SubscriptionAcknowledgement const& v) {
    e.writeUInt32(v.subscriptionId);
    e.writeUInt32(v.sequenceNumber);
}

void decode(BinaryDecoder& d, SubscriptionAcknowledgement& v) {
    v.subscriptionId = d.readUInt32();
    v.sequenceNumber = d.readUInt32();
}

void encode(BinaryEncoder& e, PublishRequest const& v) {
    encode(e, v.requestHeader);
    encodeArray(e, v.subscriptionAcknowledgements);
}

void decode(BinaryDecoder& d, PublishRequest& v) {
    decode(d, v.requestHeader);
    decodeArray(d, v.subscriptionAcknowledgements);
}

void encode(BinaryEncoder& e, NotificationMessage const& v) {
    e.writeUInt32(v.sequenceNumber);
    e.writeInt64(v.publishTime);
    encodeArray(e, v.notificationData);
}

void decode(BinaryDecoder& d, NotificationMessage& v) {
    v.sequenceNumber = d.readUInt32();
    v.publishTime = d.readInt64();
    decodeArray(d, v.notificationData);
}

void encode(BinaryEncoder& e, PublishResponse const& v) {
    encode(e, v.responseHeader);
    e.writeUInt32(v.subscriptionId);
    encodeArray(e, v.availableSequenceNumbers);
    e.writeBoolean(v.moreNotifications);
    encode(e, v.notificationMessage);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, PublishResponse& v) {
    decode(d, v.responseHeader);
    v.subscriptionId = d.readUInt32();
    decodeArray(d, v.availableSequenceNumbers);
    v.moreNotifications = d.readBoolean();
    decode(d, v.notificationMessage);
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, MonitoredItemNotification const& v) {
    e.writeUInt32(v.clientHandle);
    encode(e, v.value);
}

void decode(BinaryDecoder& d, MonitoredItemNotification& v) {
    v.clientHandle = d.readUInt32();
    decode(d, v.value);
}

void encode(BinaryEncoder& e, DataChangeNotification const& v) {
    encodeArray(e, v.monitoredItems);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, DataChangeNotification& v) {
    decodeArray(d, v.monitoredItems);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, StatusChangeNotification const& v) {
    e.writeUInt32(v.status);
    encode(e, v.diagnosticInfo);
}

void decode(BinaryDecoder& d, StatusChangeNotification& v) {
    v.status = d.readUInt32();
    decode(d, v.diagnosticInfo);
}

}  // namespace OstrelIot::OpcUa
