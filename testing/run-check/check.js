// The operator side of scripts/run-check.sh: asks the example's operator
// screen of a running ostrel-iot for its page, opens a session with its
// websocket as the screen does, registers a Modbus tag of the example and
// waits until the simulated device has moved its value.
//
//   node check.js <operator port> [tag id] [seconds]
//
// Prints what it saw; exits 0 once the tag showed two different good values,
// 1 otherwise.
"use strict";
const WebSocket = require("ws");

const port = Number(process.argv[2]);
// TankLevel, element 0: the device's input register 0, a sine of 60 s.
const tagId = process.argv[3] || "2_6_0";
const seconds = Number(process.argv[4] || 60);
const base = "http://127.0.0.1:" + port;

function fail(text) {
    console.error("run check: " + text);
    process.exit(1);
}

async function post(route, body, sessionId) {
    const headers = { "Content-Type": "application/json" };
    if (sessionId !== undefined) headers.sessionid = String(sessionId);
    const response = await fetch(base + route, { method: "POST", headers: headers, body: JSON.stringify(body) });
    if (!response.ok) fail(route + " answered " + response.status);
    const text = await response.text();
    return text ? JSON.parse(text).d : null;
}

async function main() {
    if (!port) fail("usage: node check.js <operator port> [tag id] [seconds]");
    setTimeout(() => fail("no moving value of " + tagId + " within " + seconds + " s"), seconds * 1000).unref();

    const page = await fetch(base + "/");
    const html = await page.text();
    if (page.status !== 200 || !/<html/i.test(html)) fail("the operator screen answered " + page.status);
    console.log("run check: the operator screen answers (" + html.length + " bytes)");

    const info = JSON.parse(await post("/OpenSession", { oldSessionId: "" }));
    const socket = new WebSocket("ws://127.0.0.1:" + info.serverWebSocketPort + "/?sessionId=" + info.sessionId);
    const keepAlive = setInterval(() => socket.readyState === WebSocket.OPEN && socket.send("1"), 2000);
    const seen = new Set();
    socket.on("message", (data) => {
        const message = JSON.parse(data.toString());
        if (message.type !== "tagUpdate") return;
        for (const value of message.options.tagValues) {
            if (value.UniqueId !== tagId || value.Error !== 1) continue;
            seen.add(JSON.stringify(value.Value));
            if (seen.size >= 2) {
                console.log("run check: " + tagId + " moved: " + [...seen].join(", "));
                clearInterval(keepAlive);
                socket.close();
                process.exit(0);
            }
        }
    });
    socket.on("error", (error) => fail("websocket: " + error.message));
    await new Promise((resolve) => socket.on("open", resolve));
    await post("/RegisterTags", { tagIds: [tagId] }, info.sessionId);
}

main().catch((error) => fail(error.stack || String(error)));
