// OPC UA test server for the client stack's tests.
//
//   node server.js --pki <folder> [--port <n>] [--changing <n>]
//                  [--certificate <pem> --private-key <pem>]
//
// Endpoints: None, and Sign and SignAndEncrypt with Basic256Sha256,
// Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss. Client certificates are
// accepted as they come. The server's own certificate is made below --pki
// (server/own/certs/certificate.pem) unless --certificate gives one.
//
// --changing adds n Double variables "Changing.<i>" that all take a new
// value every 500 ms. The server takes at most 800 monitored items per
// CreateMonitoredItems request, so that clients have to respect the limit.
//
// SIGUSR1 ends every subscription of every session as an expired lifetime
// does (a StatusChangeNotification BadTimeout, then the subscription is
// gone); SIGUSR2 deletes them without a word (Publish is then answered with
// BadNoSubscription). Both print "ended <n> subscriptions". Every
// subscription a client makes prints "subscription made at tick <n>", the
// count of value changes of the "Changing" variables so far.
//
// Listens on 127.0.0.1 (a port the system picks as it binds, unless --port
// gives one: a server that comes back where it was), keeps its
// certificates below --pki so nothing lands in the user's home, and prints
// "listening <port>" on stdout once clients can connect. Users: anonymous and
// "operator"/"secret"; every user-name login the server receives prints
// "login <user>". Variables live in the namespace "urn:ostrel:test".
//
// --read-results <n> answers every Read of more than one node with n more
// results than nodes asked for (copies of the first), or with -n fewer (the
// first ones left out), as a faulty or hostile server would.
//
// --big-reads <MiB> answers every Read of more than one node with a text
// of that many MiB for each node, as a server whose answer outgrows what the
// client takes would.
//
// --session-nonce-bytes <n> gives every session a server nonce of n random
// bytes instead of 32, as a faulty or hostile server would.
"use strict";
const crypto = require("crypto");
const path = require("path");
const {
    OPCUAServer, OPCUACertificateManager, DataType, DataValue, Variant, VariantArrayType,
    StatusCodes, nodesets, SecurityPolicy, MessageSecurityMode, StatusChangeNotification,
} = require("node-opcua");

function option(name, fallback) {
    const i = process.argv.indexOf(name);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const NAMESPACE = "urn:ostrel:test";
const BULK_NODES = 2000;

const scalars = [
    ["Boolean", DataType.Boolean, true],
    ["SByte", DataType.SByte, -5],
    ["Byte", DataType.Byte, 200],
    ["Int16", DataType.Int16, -1234],
    ["UInt16", DataType.UInt16, 54321],
    ["Int32", DataType.Int32, -123456789],
    ["UInt32", DataType.UInt32, 4000000000],
    ["Int64", DataType.Int64, [0xFFFFFFFE, 0xFFFFFFFF]],          // -2^32 - 1 as [high, low]
    ["UInt64", DataType.UInt64, [0x00200000, 1]],          // 2^53 + 1
    ["Float", DataType.Float, 0.1],
    ["Double", DataType.Double, 21.5],
    ["String", DataType.String, "h\u00e9llo"],
    ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))],
    ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3])],
];

const arrays = [
    ["BooleanArray", DataType.Boolean, [true, false, true]],
    ["SByteArray", DataType.SByte, [-1, 0, 1]],
    ["ByteArray", DataType.Byte, [1, 2, 3]],
    ["Int16Array", DataType.Int16, [-300, 0, 300]],
    ["UInt16Array", DataType.UInt16, [1, 2, 3, 4]],
    ["Int32Array", DataType.Int32, [1, 2, 3]],
    ["UInt32Array", DataType.UInt32, [10, 20, 30]],
    ["Int64Array", DataType.Int64, [[0, 1], [0, 2]]],
    ["UInt64Array", DataType.UInt64, [[0, 5], [0, 6]]],
    ["FloatArray", DataType.Float, [0.5, 1.5, 2.5]],
    ["DoubleArray", DataType.Double, [1, 2, 3]],
    ["StringArray", DataType.String, ["x", "y"]],
];

function addVariable(namespace, parent, name, dataType, value, isArray, writable) {
    const access = writable ? "CurrentRead | CurrentWrite" : "CurrentRead";
    const variable = namespace.addVariable({
        componentOf: parent,
        browseName: name,
        nodeId: "s=" + name,
        dataType: dataType,
        valueRank: isArray ? 1 : -1,
        arrayDimensions: isArray ? [0] : null,
        accessLevel: access,
        userAccessLevel: access,
    });
    variable.setValueFromSource(new Variant({
        dataType: dataType,
        arrayType: isArray ? VariantArrayType.Array : VariantArrayType.Scalar,
        value: value,
    }), StatusCodes.Good);
    return variable;
}

// Variables whose DataType is no built-in type's node: a subtype of a
// subtype of Int16, an enumeration, the abstract Integer, UInteger and
// Number, and a subtype of Int16 twelve levels down. Each holds a value of
// the built-in type it travels as.
const DEEP_TYPE_LEVELS = 12;

function addTypedVariables(namespace, folder) {
    const int16Sub = namespace.createDataType({ browseName: "Int16Sub", isAbstract: false, subtypeOf: "Int16" });
    const int16SubSub = namespace.createDataType({ browseName: "Int16SubSub", isAbstract: false, subtypeOf: int16Sub });
    let deep = namespace.createDataType({ browseName: "Deep.0", isAbstract: false, subtypeOf: "Int16" });
    for (let i = 1; i < DEEP_TYPE_LEVELS; ++i) {
        deep = namespace.createDataType({ browseName: "Deep." + i, isAbstract: false, subtypeOf: deep });
    }
    const mode = namespace.addEnumerationType({ browseName: "Mode", enumeration: ["Off", "On", "Auto"] });
    const typed = [
        ["SubInt16", int16SubSub.nodeId, DataType.Int16, -7],
        ["DeepInt16", deep.nodeId, DataType.Int16, 9],
        ["Mode", mode.nodeId, DataType.Int32, 1],
        ["AnyInteger", "Integer", DataType.Int16, 5],
        ["AnyUInteger", "UInteger", DataType.UInt32, 7],
        ["AnyNumber", "Number", DataType.Double, 1.5],
    ];
    for (const [name, dataType, builtin, value] of typed) {
        const variable = namespace.addVariable({
            componentOf: folder,
            browseName: name,
            nodeId: "s=" + name,
            dataType: dataType,
            accessLevel: "CurrentRead | CurrentWrite",
            userAccessLevel: "CurrentRead | CurrentWrite",
        });
        variable.setValueFromSource(new Variant({ dataType: builtin, value: value }), StatusCodes.Good);
    }
}

async function main() {
    const pki = option("--pki");
    if (!pki) {
        console.error("usage: node server.js --pki <folder> [--port <n>]");
        process.exit(2);
    }
    // Port 0: the system picks the port as the server binds it, so that no
    // other socket can take it in between; the server reports what it got.
    const port = Number(option("--port", 0));
    const serverCertificateManager = new OPCUACertificateManager({
        automaticallyAcceptUnknownCertificate: true,
        rootFolder: path.join(pki, "server"),
    });
    const userCertificateManager = new OPCUACertificateManager({
        automaticallyAcceptUnknownCertificate: true,
        rootFolder: path.join(pki, "user"),
    });
    const server = new OPCUAServer({
        port: port,
        hostname: "127.0.0.1",
        nodeset_filename: [nodesets.standard],
        serverCertificateManager: serverCertificateManager,
        userCertificateManager: userCertificateManager,
        allowAnonymous: true,
        userManager: {
            isValidUser: (user, password) => {
                process.stdout.write("login " + user + "\n");
                return user === "operator" && password === "secret";
            },
        },
        serverCapabilities: {
            maxArrayLength: 100000,
            operationLimits: { maxNodesPerRead: 100000, maxNodesPerWrite: 100000, maxMonitoredItemsPerCall: 800 },
        },
        serverInfo: { applicationUri: "urn:ostrel:test-server", productUri: "urn:ostrel:test-server" },
        securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
        securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep,
                           SecurityPolicy.Aes256_Sha256_RsaPss],
        certificateFile: option("--certificate"),
        privateKeyFile: option("--private-key"),
    });
    await server.initialize();
    const sessionNonceBytes = Number(option("--session-nonce-bytes", 0));
    if (sessionNonceBytes > 0) {
        server.makeServerNonce = () => crypto.randomBytes(sessionNonceBytes);
    }

    const addressSpace = server.engine.addressSpace;
    const namespace = addressSpace.registerNamespace(NAMESPACE);
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Test" });
    for (const [name, type, value] of scalars) {
        addVariable(namespace, folder, name, type, value, false, true);
    }
    for (const [name, type, value] of arrays) {
        addVariable(namespace, folder, name, type, value, true, true);
    }
    addVariable(namespace, folder, "ReadOnlyDouble", DataType.Double, 7.25, false, false);
    addTypedVariables(namespace, folder);
    for (let i = 0; i < BULK_NODES; ++i) {
        addVariable(namespace, folder, "Bulk." + i, DataType.Double, i + 0.5, false, false);
    }

    // A server that answers one read late and everything else at once:
    // "SlowDouble" answers a read after that many ms.
    const slowReadMs = Number(option("--slow-read-ms", 0));
    if (slowReadMs > 0) {
        namespace.addVariable({
            componentOf: folder,
            browseName: "SlowDouble",
            nodeId: "s=SlowDouble",
            dataType: DataType.Double,
            minimumSamplingInterval: 1000,
            value: {
                refreshFunc: (callback) => setTimeout(() => callback(null, new DataValue({
                    value: new Variant({ dataType: DataType.Double, value: 1.5 }),
                    statusCode: StatusCodes.Good,
                    sourceTimestamp: new Date(),
                })), slowReadMs),
            },
        });
    }

    const readResults = Number(option("--read-results", 0));
    if (readResults !== 0) {
        const read = server.engine.read.bind(server.engine);
        server.engine.read = async (context, request) => {
            const nodes = request.nodesToRead || [];
            if (nodes.length < 2) return read(context, request);
            if (readResults < 0) {
                request.nodesToRead = nodes.slice(Math.min(-readResults, nodes.length - 1));
                return read(context, request);
            }
            // The copies are added to the answer, not read: a flood of
            // results costs the server little.
            const results = await read(context, request);
            request.nodesToRead = nodes.concat(new Array(readResults).fill(nodes[0]));
            return results.concat(new Array(readResults).fill(results[0]));
        };
    }

    const bigReads = Number(option("--big-reads", 0));
    if (bigReads > 0) {
        const read = server.engine.read.bind(server.engine);
        const text = "Z".repeat(Math.round(bigReads * 1048576));
        server.engine.read = async (context, request) => {
            const results = await read(context, request);
            if ((request.nodesToRead || []).length < 2) return results;
            return results.map(() => new DataValue({
                value: new Variant({ dataType: DataType.String, value: text }),
                statusCode: StatusCodes.Good,
            }));
        };
    }

    const changing = [];
    for (let i = 0; i < Number(option("--changing", 0)); ++i) {
        changing.push(addVariable(namespace, folder, "Changing." + i, DataType.Double, 0, false, false));
    }
    let tick = 0;
    if (changing.length > 0) {
        setInterval(() => {
            ++tick;
            for (let i = 0; i < changing.length; ++i) {
                changing[i].setValueFromSource(new Variant({ dataType: DataType.Double, value: tick + i }),
                                               StatusCodes.Good);
            }
        }, 500);
    }

    const sessions = new Set();
    server.on("create_session", (session) => {
        sessions.add(session);
        // The tick a subscription was made at: a value of "Changing.0" from
        // that tick on came through it, not through one that ended before.
        session.on("new_subscription", () => process.stdout.write("subscription made at tick " + tick + "\n"));
    });
    server.on("session_closed", (session) => sessions.delete(session));
    const endSubscriptions = (expire) => {
        let ended = 0;
        for (const session of sessions) {
            for (const subscription of session.publishEngine ? session.publishEngine.subscriptions : []) {
                if (expire) {
                    // What a subscription does when its lifetime runs out.
                    subscription.emit("expired");
                    subscription._addNotificationMessage(new StatusChangeNotification({ status: StatusCodes.BadTimeout }));
                    subscription.terminate();
                } else {
                    session.deleteSubscription(subscription.id);
                }
                ++ended;
            }
        }
        process.stdout.write("ended " + ended + " subscriptions\n");
    };
    process.on("SIGUSR1", () => endSubscriptions(true));
    process.on("SIGUSR2", () => endSubscriptions(false));

    await server.start();
    process.stdout.write("listening " + server.endpoints[0].port + "\n");

    const stop = async () => {
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
}

main().catch((error) => {
    console.error("opcua test server failed:", error);
    process.exit(1);
});
