// Alert list and message box of the example screen. It keeps an operator
// session of its own (with its own websocket), so it needs nothing from the
// rest of the screen: it opens the alert grid "alerts", shows its rows with
// acknowledge and comment buttons, and shows the message box the runtime
// pushes. Plain JavaScript, no build.
(function () {
    'use strict';

    var COLUMNS = ['Number', 'Instance', 'Type', 'RegTime', 'Text', 'Comment', 'AckTime'];
    var GRID = 'alerts';
    var LANGUAGE = '0';
    // The alerts an operator acknowledges, by number: those whose
    // "activeState" in the project's Messages.json is "Acknowledgement" or
    // "AcknowledgementAndTrigger". The others ("NoAcknowledgement",
    // "Comment") are offered no Acknowledge, which the runtime would take
    // without meaning. Written with the project's alerts, like tags.js (the
    // screen's browser test compares the two).
    var ACKNOWLEDGED = {1001: true, 1002: true, 2001: true, 2003: true};
    window.acknowledgedAlerts = Object.keys(ACKNOWLEDGED).map(Number);

    var box = null;

    function $(id) { return document.getElementById(id); }

    var session = new OperatorSession({
        opened: function () {
            return Promise.all([refresh(), session.post('/MessageBoxCreated', {})]);
        },
        message: onMessage,
        online: function (online) { $('alerts').classList.toggle('online', online); }
    });
    function post(route, body) { return session.post(route, body); }

    function time(text) {
        var match = /\/Date\((-?\d+)\)\//.exec(text || '');
        return match ? new Date(Number(match[1])).toLocaleString() : '';
    }

    function button(label, className, action) {
        var element = document.createElement('button');
        element.type = 'button';
        element.className = className;
        element.textContent = label;
        element.addEventListener('click', action);
        return element;
    }

    function key(row) { return {Number: row[0], Instance: row[1]}; }

    // What the runtime said to an action it refused.
    function say(text) { $('alert-result').textContent = text || ''; }

    function acknowledge(row, element) {
        // Offered once: an alert acknowledged is refused a second time.
        element.disabled = true;
        post('/AcknowledgeMessages', {keys: [key(row)]})
            .then(function () { say(''); })
            .catch(function (error) { element.disabled = false; say(error.message); });
    }

    function comment(row) {
        var text = window.prompt('Comment on alert ' + row[0], row[5] || '');
        if (text) {
            post('/CommentMessages', {keys: [key(row)], comment: text})
                .then(function () { say(''); })
                .catch(function (error) { say(error.message); });
        }
    }

    function showRows(data) {
        var body = document.querySelector('#alert-list tbody');
        body.textContent = '';
        (data.Data || []).forEach(function (row) {
            var line = document.createElement('tr');
            line.id = 'alert-' + row[1];
            line.dataset.number = String(row[0]);
            [row[0], row[2], time(row[3]), row[4], row[5]].forEach(function (value) {
                var cell = document.createElement('td');
                cell.textContent = value === null ? '' : String(value);
                line.appendChild(cell);
            });
            var actions = document.createElement('td');
            // An alert is acknowledged once: it has an acknowledgement time
            // from then on.
            if (!row[6] && ACKNOWLEDGED[row[0]]) {
                actions.appendChild(button('Acknowledge', 'acknowledge', function () { acknowledge(row, this); }));
            }
            actions.appendChild(button('Comment', 'comment', function () { comment(row); }));
            line.appendChild(actions);
            body.appendChild(line);
        });
        $('alert-count').textContent = String(data.TotalCount || 0);
    }

    // The whole page again on every change: the list is short.
    var refresh = session.reader(function () {
        return post('/GetGridData', {
            language: LANGUAGE,
            view: 'AlertList',
            query: {RequestControlId: GRID, Columns: COLUMNS, Filter: [], Sort: [], Offset: 0, Count: 100}
        }).then(showRows);
    });

    // The runtime's box: the first alert that waits for the operator and how
    // many wait (those in the states the box counts: an alert acknowledged
    // that still waits for its comment is in the list, not in the box). A
    // push without an alert empties the box as well as hiding it, so that
    // nothing on the page still reads "(4 waiting)" from the push before.
    function showBox(options) {
        box = options && options.number !== undefined ? options : null;
        $('message-box').hidden = box === null;
        $('message-box-text').textContent = box === null ? '' : box.text;
        $('message-box-time').textContent = box === null ? '' : time(box.time);
        $('message-box-count').textContent = box === null ? '' : String(box.totalCount);
    }

    function onMessage(message) {
        if (message.type === 'dataChanged' && message.options.RequestControlId === GRID) {
            refresh().catch(function () {});
        }
        if (message.type === 'pushMessageBox') showBox(message.options);
    }

    function init() {
        $('message-box-acknowledge').addEventListener('click', function () {
            post('/AcknowledgeMessages', {requestControlId: 'box'})
                .then(function () { say(''); })
                .catch(function (error) { say(error.message); });
        });
        $('message-box-close').addEventListener('click', function () {
            post('/MessageBoxClosed', {}).then(function () { showBox(null); }).catch(function () {});
        });
        session.connect();
    }

    document.addEventListener('DOMContentLoaded', init);
}());
