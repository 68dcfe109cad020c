// An operator session for one part of the example screen. The parts with
// pushes of their own (values, alerts, recipes) keep a session each, so no
// such part needs another: requests are posted in the session, and
// connect() opens the session with its websocket, keeps it alive and opens
// both again after the link is lost. Plain JavaScript, no build.
(function () {
    'use strict';

    var KEEP_ALIVE_MS = 2000;   // the session ends after 8 s without one
    var RETRY_MS = 3000;
    // A request refused as busy (503: the server's places for one address
    // are taken, as when many screens of one PC or of everyone behind one
    // proxy open at once) is asked again after a pause that starts short and
    // doubles up to BUSY_MAX_MS, each with a quarter of jitter either way,
    // so that screens refused together do not all come back together. After
    // BUSY_ATTEMPTS the caller hears the 503 (about 16 s of pauses).
    var BUSY_FIRST_MS = 250;
    var BUSY_MAX_MS = 4000;
    var BUSY_ATTEMPTS = 8;
    // A refusal's text longer than this is no message for a screen.
    var REASON_MAX = 300;

    function busyPause(attempt) {
        var pause = Math.min(BUSY_FIRST_MS * Math.pow(2, attempt), BUSY_MAX_MS);
        return pause * (0.75 + Math.random() * 0.5);
    }

    function after(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    // handlers (all optional): opened() after each new session, returning a
    // promise for the part's first requests; message(object) for each
    // websocket message; online(flag) when the websocket opens or closes.
    function OperatorSession(handlers) {
        this.handlers = handlers || {};
        this.id = null;
        this.keepAlive = null;
        this.socket = null;
        // True while the websocket is open: requests are then answered in
        // this session.
        this.online = false;
    }

    // Posts in the session; a busy answer is asked again while the session
    // is still the one it was posted in (a new one would refuse the old id).
    OperatorSession.prototype.post = function (route, body) {
        var self = this;
        var id = this.id;
        var text = JSON.stringify(body);
        function ask(attempt) {
            return self.postOnce(route, text).catch(function (error) {
                if (error.status !== 503 || attempt + 1 >= BUSY_ATTEMPTS || self.id !== id) throw error;
                return after(busyPause(attempt)).then(function () {
                    if (self.id !== id) throw error;
                    return ask(attempt + 1);
                });
            });
        }
        return ask(0);
    };

    OperatorSession.prototype.postOnce = function (route, text) {
        var headers = {'Content-Type': 'application/json'};
        if (this.id !== null) headers.sessionid = String(this.id);
        return fetch(route, {method: 'POST', headers: headers, body: text})
            .then(function (response) {
                if (!response.ok) {
                    // The runtime's own words, when it gave any ("tag not
                    // written: a text of 40 characters is longer than the
                    // tag's 32 characters"), are what a part shows.
                    return response.text().catch(function () { return ''; }).then(function (reason) {
                        var error = new Error(reason.trim() !== '' && reason.length <= REASON_MAX ?
                            reason.trim() : route + ': ' + response.status);
                        error.status = response.status;
                        throw error;
                    });
                }
                return response.text();
            })
            .then(function (text) { return text ? JSON.parse(text).d : null; });
    };

    // A new session; the former one, if any, ends at once instead of timing
    // out. Resolves to the runtime's session information.
    // The runtime's "configId" names the operator server's start: a session
    // opened again under another one met a server started anew, for a
    // project switched or unloaded (or a restart). The page then loads
    // again, so that it shows what the device serves now, not the project
    // it was loaded with. Shared by the screen's parts: the first to see it
    // reloads.
    var servedBy = null;

    OperatorSession.prototype.open = function () {
        var self = this;
        return this.post('/OpenSession', {oldSessionId: this.id === null ? '' : String(this.id)})
            .then(function (d) {
                var info = JSON.parse(d);
                if (servedBy !== null && info.configId !== servedBy) {
                    location.reload();
                    // Nothing more of this page: it is going.
                    return new Promise(function () {});
                }
                servedBy = info.configId;
                self.id = info.sessionId;
                return info;
            });
    };

    OperatorSession.prototype.connect = function () {
        var self = this;
        var handlers = this.handlers;
        this.open()
            .then(function (info) {
                var host = location.hostname.indexOf(':') >= 0 ? '[' + location.hostname + ']' : location.hostname;
                var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
                // Requests sent before the websocket opens are answered all
                // the same; their pushes wait for it.
                var socket = new WebSocket(scheme + host + ':' + info.serverWebSocketPort + '/?sessionId=' + info.sessionId);
                self.socket = socket;
                socket.onopen = function () {
                    self.keepAlive = setInterval(function () { socket.send('1'); }, KEEP_ALIVE_MS);
                    self.online = true;
                    if (handlers.online) handlers.online(true);
                };
                socket.onmessage = function (event) {
                    if (handlers.message) handlers.message(JSON.parse(event.data));
                };
                socket.onclose = function () { self.reconnectLater(); };
                return self.firstRequests();
            })
            // A failed request after the websocket opened is left to the
            // websocket's own close.
            .catch(function () { if (self.socket === null) self.reconnectLater(); });
    };

    // The part's first requests; still refused as busy after post()'s own
    // attempts (many screens asking at once from one address), they are
    // asked again (see untilTaken), since the part would otherwise show
    // nothing until the link is lost.
    OperatorSession.prototype.firstRequests = function () {
        if (!this.handlers.opened) return null;
        return this.untilTaken(this.handlers.opened);
    };

    // ask() (posts in this session, returning their promise) asked again,
    // at the longest pause, for as long as it is refused as busy and the
    // websocket it began under lives: for what a part must have to show
    // anything (its values, a grid's rows), which a busy server gives a
    // little later. Other failures are the caller's.
    OperatorSession.prototype.untilTaken = function (ask) {
        var self = this;
        var socket = this.socket;
        function attempt() {
            return Promise.resolve(ask()).catch(function (error) {
                if (error.status !== 503 || self.socket !== socket || socket === null) throw error;
                return after(busyPause(BUSY_ATTEMPTS)).then(function () {
                    if (self.socket !== socket) throw error;
                    return attempt();
                });
            });
        }
        return attempt();
    };

    // A read the part makes anew on every change it hears of (a grid's
    // rows on each "dataChanged"): one at a time, through untilTaken, and
    // the changes heard during one ask for a single read after it, not one
    // each. The function returned starts (or joins) a read and gives its
    // promise.
    OperatorSession.prototype.reader = function (read) {
        var self = this;
        var running = null;
        var again = false;
        function finish() {
            running = null;
            if (!again) return;
            again = false;
            start().catch(function () {});
        }
        function start() {
            if (running !== null) {
                again = true;
                return running;
            }
            running = self.untilTaken(read).then(
                function (value) { finish(); return value; },
                function (error) { finish(); throw error; });
            return running;
        }
        return start;
    };

    OperatorSession.prototype.reconnectLater = function () {
        this.online = false;
        if (this.handlers.online) this.handlers.online(false);
        if (this.keepAlive !== null) clearInterval(this.keepAlive);
        this.keepAlive = null;
        this.socket = null;
        var self = this;
        setTimeout(function () { self.connect(); }, RETRY_MS);
    };

    window.OperatorSession = OperatorSession;
}());
