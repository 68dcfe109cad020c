// Prints reference encodings made by node-opcua's own encoders, one JSON
// object {"case name": "hex", ...}. The stack's encoding tests build the same
// values and compare their bytes with these.
"use strict";
const ua = require("node-opcua");
const { BinaryStream } = require("node-opcua-binary-stream");

const { DataType, Variant, VariantArrayType, DataValue, StatusCodes } = ua;

function withStream(write) {
    const stream = new BinaryStream(1 << 20);
    write(stream);
    return stream.buffer.subarray(0, stream.length).toString("hex");
}

const variantHex = (v) => withStream((s) => ua.encodeVariant(new Variant(v), s));
const structureHex = (object) => withStream((s) => object.encode(s));
const messageHex = (object) => withStream((s) => {
    ua.encodeExpandedNodeId(object.schema.encodingDefaultBinary, s);
    object.encode(s);
});

const when = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678));
const guid = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";
const requestHeader = {
    authenticationToken: ua.makeNodeId(4711, 1),
    timestamp: when,
    requestHandle: 42,
    returnDiagnostics: 0,
    auditEntryId: "",
    timeoutHint: 5000,
};
const responseHeader = { timestamp: when, requestHandle: 42, serviceResult: StatusCodes.Good };

const cases = {};
const scalar = (name, dataType, value) => {
    cases["variant." + name] = variantHex({ dataType, arrayType: VariantArrayType.Scalar, value });
};
const array = (name, dataType, value) => {
    cases["variant." + name + "Array"] = variantHex({ dataType, arrayType: VariantArrayType.Array, value });
};

scalar("Boolean", DataType.Boolean, true);
scalar("SByte", DataType.SByte, -5);
scalar("Byte", DataType.Byte, 200);
scalar("Int16", DataType.Int16, -1234);
scalar("UInt16", DataType.UInt16, 54321);
scalar("Int32", DataType.Int32, -123456789);
scalar("UInt32", DataType.UInt32, 4000000000);
scalar("Int64", DataType.Int64, [0xFFFFFFFE, 0xFFFFFFFF]);
scalar("UInt64", DataType.UInt64, [0x00200000, 1]);
scalar("Float", DataType.Float, 0.1);
scalar("Double", DataType.Double, 21.5);
scalar("String", DataType.String, "h\u00e9llo");
scalar("EmptyString", DataType.String, "");
scalar("DateTime", DataType.DateTime, when);
scalar("Guid", DataType.Guid, guid);
scalar("ByteString", DataType.ByteString, Buffer.from([1, 2, 3]));
scalar("XmlElement", DataType.XmlElement, "<a>1</a>");
scalar("NodeIdTwoByte", DataType.NodeId, ua.makeNodeId(13, 0));
scalar("NodeIdFourByte", DataType.NodeId, ua.makeNodeId(2255, 1));
scalar("NodeIdNumeric", DataType.NodeId, ua.makeNodeId(100000, 3));
scalar("NodeIdString", DataType.NodeId, ua.resolveNodeId("ns=2;s=Motor.Speed"));
scalar("NodeIdGuid", DataType.NodeId, ua.resolveNodeId("ns=1;g=" + guid));
scalar("NodeIdByteString", DataType.NodeId, ua.resolveNodeId("ns=1;b=AQID"));
scalar("ExpandedNodeId", DataType.ExpandedNodeId,
    new ua.ExpandedNodeId(ua.NodeIdType.NUMERIC, 100000, 0, "urn:x", 2));
scalar("StatusCode", DataType.StatusCode, StatusCodes.BadNodeIdUnknown);
scalar("QualifiedName", DataType.QualifiedName, new ua.QualifiedName({ namespaceIndex: 3, name: "Speed" }));
scalar("LocalizedText", DataType.LocalizedText, new ua.LocalizedText({ locale: "en", text: "Hello" }));
scalar("LocalizedTextOnlyText", DataType.LocalizedText, new ua.LocalizedText({ text: "Hi" }));
scalar("ExtensionObject", DataType.ExtensionObject, new ua.AnonymousIdentityToken({ policyId: "anonymous" }));

array("Boolean", DataType.Boolean, [true, false, true]);
array("SByte", DataType.SByte, [-1, 0, 1]);
array("Byte", DataType.Byte, Buffer.from([1, 2, 3]));
array("Int16", DataType.Int16, [-300, 0, 300]);
array("UInt16", DataType.UInt16, [1, 2, 3, 4]);
array("Int32", DataType.Int32, [1, 2, 3]);
array("UInt32", DataType.UInt32, [10, 20, 30]);
array("Int64", DataType.Int64, [[0, 1], [0xFFFFFFFF, 0xFFFFFFFF]]);
array("UInt64", DataType.UInt64, [[0, 5], [1, 0]]);
array("Float", DataType.Float, [0.5, 1.5, 2.5]);
array("Double", DataType.Double, [1, 2, 3]);
array("String", DataType.String, ["x", "y"]);
array("Variant", DataType.Variant, [new Variant({ dataType: DataType.Double, value: 1.5 }),
    new Variant({ dataType: DataType.String, value: "z" })]);
array("Empty", DataType.Double, []);
cases["variant.Matrix"] = variantHex({
    dataType: DataType.Int32, arrayType: VariantArrayType.Matrix, dimensions: [2, 3], value: [1, 2, 3, 4, 5, 6],
});
cases["variant.Null"] = variantHex({ dataType: DataType.Null });

cases["dataValue.Empty"] = withStream((s) => ua.encodeDataValue(new DataValue({}), s));
cases["dataValue.All"] = withStream((s) => ua.encodeDataValue(new DataValue({
    value: { dataType: DataType.Double, value: 3.5 },
    statusCode: StatusCodes.BadNotWritable,
    sourceTimestamp: when, sourcePicoseconds: 0,
    serverTimestamp: when, serverPicoseconds: 0,
}), s));
cases["diagnosticInfo.Nested"] = withStream((s) => ua.encodeDiagnosticInfo(new ua.DiagnosticInfo({
    symbolicId: 1, namespaceURI: 2, locale: 3, localizedText: 4, additionalInfo: "more",
    innerStatusCode: StatusCodes.BadTimeout,
    innerDiagnosticInfo: new ua.DiagnosticInfo({ symbolicId: 5, additionalInfo: "inner" }),
}), s));

cases["message.ReadRequest"] = messageHex(new ua.ReadRequest({
    requestHeader, maxAge: 0, timestampsToReturn: ua.TimestampsToReturn.Source,
    nodesToRead: [
        { nodeId: ua.resolveNodeId("ns=1;s=Double"), attributeId: 13 },
        { nodeId: ua.resolveNodeId("i=2255"), attributeId: 13, indexRange: "1:2" },
    ],
}));
cases["message.ReadResponse"] = messageHex(new ua.ReadResponse({
    responseHeader,
    results: [
        new DataValue({ value: { dataType: DataType.Double, value: 21.5 }, statusCode: StatusCodes.Good }),
        new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }),
    ],
    diagnosticInfos: [],
}));
cases["message.WriteRequest"] = messageHex(new ua.WriteRequest({
    requestHeader,
    nodesToWrite: [{
        nodeId: ua.resolveNodeId("ns=1;s=DoubleArray"), attributeId: 13, indexRange: "1",
        value: new DataValue({ value: { dataType: DataType.Double, arrayType: VariantArrayType.Array, value: [5] } }),
    }],
}));
cases["message.WriteResponse"] = messageHex(new ua.WriteResponse({
    responseHeader, results: [StatusCodes.Good, StatusCodes.BadNotWritable], diagnosticInfos: [],
}));
const endpoint = {
    endpointUrl: "opc.tcp://127.0.0.1:4840",
    server: {
        applicationUri: "urn:server", productUri: "urn:product",
        applicationName: { text: "Server" }, applicationType: ua.ApplicationType.Server,
        gatewayServerUri: "", discoveryProfileUri: "", discoveryUrls: ["opc.tcp://127.0.0.1:4840"],
    },
    serverCertificate: Buffer.from([0xAB, 0xCD]),
    securityMode: ua.MessageSecurityMode.None,
    securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
    userIdentityTokens: [
        { policyId: "anonymous", tokenType: ua.UserTokenType.Anonymous, issuedTokenType: "", issuerEndpointUrl: "", securityPolicyUri: "" },
        { policyId: "user", tokenType: ua.UserTokenType.UserName, issuedTokenType: "", issuerEndpointUrl: "",
          securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256" },
    ],
    transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
    securityLevel: 1,
};
cases["message.GetEndpointsRequest"] = messageHex(new ua.GetEndpointsRequest({
    requestHeader, endpointUrl: "opc.tcp://127.0.0.1:4840", localeIds: [], profileUris: [],
}));
cases["message.GetEndpointsResponse"] = messageHex(new ua.GetEndpointsResponse({ responseHeader, endpoints: [endpoint] }));
cases["message.OpenSecureChannelRequest"] = messageHex(new ua.OpenSecureChannelRequest({
    requestHeader, clientProtocolVersion: 0, requestType: ua.SecurityTokenRequestType.Renew,
    securityMode: ua.MessageSecurityMode.None, clientNonce: null, requestedLifetime: 600000,
}));
cases["message.OpenSecureChannelResponse"] = messageHex(new ua.OpenSecureChannelResponse({
    responseHeader, serverProtocolVersion: 0,
    securityToken: { channelId: 7, tokenId: 3, createdAt: when, revisedLifetime: 600000 },
    serverNonce: null,
}));
cases["message.CloseSecureChannelRequest"] = messageHex(new ua.CloseSecureChannelRequest({ requestHeader }));
cases["message.CreateSessionRequest"] = messageHex(new ua.CreateSessionRequest({
    requestHeader,
    clientDescription: {
        applicationUri: "urn:client", productUri: "urn:client-product", applicationName: { locale: "en", text: "Client" },
        applicationType: ua.ApplicationType.Client, gatewayServerUri: "", discoveryProfileUri: "", discoveryUrls: [],
    },
    serverUri: "", endpointUrl: "opc.tcp://127.0.0.1:4840", sessionName: "session",
    clientNonce: Buffer.alloc(32, 7), clientCertificate: null, requestedSessionTimeout: 1200000,
    maxResponseMessageSize: 0,
}));
cases["message.CreateSessionResponse"] = messageHex(new ua.CreateSessionResponse({
    responseHeader, sessionId: ua.makeNodeId(99, 1), authenticationToken: ua.resolveNodeId("ns=1;g=" + guid),
    revisedSessionTimeout: 60000, serverNonce: Buffer.alloc(32, 9), serverCertificate: Buffer.from([1, 2]),
    serverEndpoints: [endpoint], serverSoftwareCertificates: [],
    serverSignature: { algorithm: null, signature: null }, maxRequestMessageSize: 0,
}));
cases["message.ActivateSessionRequest"] = messageHex(new ua.ActivateSessionRequest({
    requestHeader,
    clientSignature: { algorithm: null, signature: null },
    clientSoftwareCertificates: [], localeIds: ["en"],
    userIdentityToken: new ua.UserNameIdentityToken({
        policyId: "user", userName: "operator", password: Buffer.from("secret"), encryptionAlgorithm: null,
    }),
    userTokenSignature: { algorithm: null, signature: null },
}));
cases["message.ActivateSessionResponse"] = messageHex(new ua.ActivateSessionResponse({
    responseHeader, serverNonce: Buffer.alloc(32, 5), results: [], diagnosticInfos: [],
}));
cases["message.CloseSessionRequest"] = messageHex(new ua.CloseSessionRequest({ requestHeader, deleteSubscriptions: true }));
cases["message.CloseSessionResponse"] = messageHex(new ua.CloseSessionResponse({ responseHeader }));
cases["message.ServiceFault"] = messageHex(new ua.ServiceFault({
    responseHeader: { timestamp: when, requestHandle: 42, serviceResult: StatusCodes.BadSessionIdInvalid },
}));
cases["structure.AnonymousIdentityToken"] = structureHex(new ua.AnonymousIdentityToken({ policyId: "anonymous" }));

process.stdout.write(JSON.stringify(cases) + "\n");
