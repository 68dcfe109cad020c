// Recipe part of the example screen: the record grid of the "Mixes" table
// (view "MixView") and the buttons that save the current tag values under a
// name, load a recipe back into its tags and delete one. It keeps its own
// operator session, whose websocket brings the grid's "dataChanged"
// messages; on each the grid is read again.
(function () {
    'use strict';

    var TABLE = '5c3e0f7a-6d2b-4a18-9f41-2e7d8b9c0a13';
    var VIEW = 'MixView';
    var COLUMNS = ['Name', 'MixSpeed', 'MixTime', 'Note'];
    var GRID = 'recipes';
    var KEEP_ALIVE_MS = 2000;
    var RETRY_MS = 3000;

    var sessionId = null;
    var keepAlive = null;

    function $(id) { return document.getElementById(id); }

    function post(route, body) {
        var headers = {'Content-Type': 'application/json'};
        if (sessionId !== null) headers.sessionid = String(sessionId);
        return fetch(route, {method: 'POST', headers: headers, body: JSON.stringify(body)})
            .then(function (response) {
                if (!response.ok) throw new Error(route + ': ' + response.status);
                return response.text();
            })
            .then(function (text) { return text ? JSON.parse(text).d : null; });
    }

    function showRows(rows) {
        var body = document.querySelector('#recipe-grid tbody');
        body.textContent = '';
        (rows || []).forEach(function (row) {
            var line = document.createElement('tr');
            row.forEach(function (value) {
                var cell = document.createElement('td');
                cell.textContent = value === null ? '' : String(value);
                line.appendChild(cell);
            });
            line.addEventListener('click', function () { $('recipe-name').value = String(row[0]); });
            body.appendChild(line);
        });
        $('recipes').dataset.rows = String((rows || []).length);
    }

    function readGrid() {
        var query = {RequestControlId: GRID, Columns: COLUMNS, Filter: null, Sort: null, Offset: 0, Count: 100};
        return post('/GetGridData', {language: '0', view: VIEW, query: query})
            .then(function (d) { showRows(d && d.Data); });
    }

    function reconnectLater() {
        if (keepAlive !== null) clearInterval(keepAlive);
        keepAlive = null;
        setTimeout(connect, RETRY_MS);
    }

    function connect() {
        post('/OpenSession', {oldSessionId: sessionId === null ? '' : String(sessionId)})
            .then(function (d) {
                var info = JSON.parse(d);
                sessionId = info.sessionId;
                var host = location.hostname.indexOf(':') >= 0 ? '[' + location.hostname + ']' : location.hostname;
                var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
                var socket = new WebSocket(scheme + host + ':' + info.serverWebSocketPort + '/?sessionId=' + sessionId);
                socket.onopen = function () {
                    keepAlive = setInterval(function () { socket.send('1'); }, KEEP_ALIVE_MS);
                };
                socket.onmessage = function (event) {
                    var message = JSON.parse(event.data);
                    if (message.type === 'dataChanged' && message.options.RequestControlId === GRID) readGrid();
                };
                socket.onclose = reconnectLater;
                return readGrid();
            })
            .catch(function () { reconnectLater(); });
    }

    function request(route, done) {
        var name = $('recipe-name').value.trim();
        if (name === '') {
            $('recipe-result').textContent = 'name missing';
            return;
        }
        post(route, {name: name, type: TABLE})
            .then(function () { $('recipe-result').textContent = done + ' ' + name; })
            .catch(function (error) { $('recipe-result').textContent = error.message; });
    }

    function init() {
        $('recipe-save').addEventListener('click', function () { request('/SendRecord', 'saved'); });
        $('recipe-load').addEventListener('click', function () { request('/ReceiveRecord', 'loaded'); });
        $('recipe-delete').addEventListener('click', function () { request('/DeleteRecord', 'deleted'); });
        connect();
    }

    document.addEventListener('DOMContentLoaded', init);
}());
