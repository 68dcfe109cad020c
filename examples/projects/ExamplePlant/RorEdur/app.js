// Operator screen of the example project: opens an operator session, opens
// its websocket, registers the tags below and shows their values as the
// runtime pushes them, numbers with their tags' decimals (tags.js); the form
// writes a value. Plain JavaScript, no build.
(function () {
    'use strict';

    // Element ids are the tag id (type digit, "_", index in Tags.json), "_"
    // and the element index.
    var TAGS = [
        {id: '2_1_0', name: 'UTC time', format: 'time'},
        {id: '3_6_0', name: 'MachineName', write: 'text'},
        {id: '2_14_0', name: 'RecipeSpeed', write: 'number'},
        {id: '2_11_0', name: 'BatchCounter', write: 'number'},
        {id: '2_17_0', name: 'LevelHistory', write: 'number'},
        {id: '2_17_1', name: 'LevelHistory', write: 'number'},
        {id: '2_6_0', name: 'TankLevel (Modbus)'},
        {id: '2_7_0', name: 'Temperature (Modbus)'},
        {id: '2_8_0', name: 'Setpoint (Modbus)', write: 'number'},
        {id: '1_4_0', name: 'PumpRunning (Modbus)'},
        {id: '2_10_0', name: 'DosingFlow (Modbus, unit 2)'},
        {id: '2_13_0', name: 'SessionClicks (this session only)'},
        {id: '3_1_0', name: 'Runtime version'},
        {id: '3_2_0', name: 'Current user (this session only)'},
        {id: '2_12_0', name: 'ScriptCycles (counted by a script)'},
        {id: '3_7_0', name: 'BatchName (set by a script)'}
    ];
    // Parts of the screen in files of their own add rows of their tables
    // here before this file runs: {id, name, write, table}.
    TAGS = TAGS.concat(window.operatorScreenTags || []);
    var values = {};

    function $(id) { return document.getElementById(id); }

    var session = new OperatorSession({
        opened: function () {
            return session.post('/RegisterTags', {tagIds: TAGS.map(function (tag) { return tag.id; })});
        },
        message: function (message) {
            if (message.type === 'tagUpdate') message.options.tagValues.forEach(show);
        },
        online: setOnline
    });
    function post(route, body) { return session.post(route, body); }

    function setOnline(online) {
        var label = $('connection');
        label.textContent = online ? 'online' : 'offline';
        label.className = online ? 'online' : 'offline';
    }

    // A tag's state ("Error") in words; the code stays in the cell's title.
    // 2 and 3 mark a value held at the lower or upper end of the tag's range.
    var STATES = {
        '1': 'OK',
        '2': 'at the lowest value of its range',
        '3': 'at the highest value of its range',
        '0': 'waiting for the device',
        '-1': 'not registered',
        '-2': 'device not reached',
        '-3': 'out of memory',
        '-4': 'driver not set up',
        '-5': 'driver fault',
        '-11': 'read aborted',
        '-13': 'driver not loaded',
        '-14': 'not a number',
        '-15': 'unknown tag',
        '-16': 'wrong size'
    };
    function stateText(code) {
        if (STATES[String(code)]) return STATES[String(code)];
        return code <= -6 && code >= -10 ? 'device error' : 'error';
    }

    function show(tagValue) {
        var row = values[tagValue.UniqueId];
        if (!row) return;
        var value = tagValue.Value;
        var tag = row.tag;
        var ok = tagValue.Error === 1 || tagValue.Error === 2 || tagValue.Error === 3;
        // A tag in an error has no reading: the value its driver keeps
        // meanwhile (0, false, "") would read as one.
        row.value.textContent = !ok ? '' : tag.format === 'time' && typeof value === 'number' ?
            new Date(value).toISOString() : formatTagValue(tagValue.UniqueId, value);
        row.state.textContent = stateText(tagValue.Error);
        row.state.title = 'state ' + tagValue.Error;
        row.element.className = tagValue.Error === 1 ? 'ok' : 'error';
    }

    // The most characters a text tag takes, or null.
    function maxLength(tag) {
        var definition = tagDefinitionOf(tag.id);
        return definition && definition.maxLength > 0 ? definition.maxLength : null;
    }

    // The input holds a text to the chosen tag's length, as the runtime
    // would refuse a longer one.
    // A Boolean tag is written by a choice of its two values, never as a
    // text the runtime would refuse.
    function chooseWriteTag() {
        var tag = TAGS[Number($('write-tag').value)];
        var input = $('write-value');
        var choice = $('write-choice');
        var limit = tag && tag.write === 'text' ? maxLength(tag) : null;
        if (limit === null) input.removeAttribute('maxlength');
        else input.maxLength = limit;
        var bool = Boolean(tag) && tag.write === 'bool';
        input.hidden = bool;
        input.required = !bool;
        choice.hidden = !bool;
        $('write-result').textContent = '';
    }

    function write(event) {
        event.preventDefault();
        var tag = TAGS[Number($('write-tag').value)];
        var text = $('write-value').value;
        var value = tag.write === 'number' ? Number(text) : tag.write === 'bool' ? $('write-choice').value === 'true' :
            text;
        if (tag.write === 'number' && (text.trim() === '' || isNaN(value))) {
            $('write-result').textContent = 'not a number';
            return;
        }
        // "1e400" is a number too large for any tag: JSON has no infinity.
        if (tag.write === 'number' && !isFinite(value)) {
            $('write-result').textContent = text.trim() + ' is too large a number for ' + tag.name;
            return;
        }
        // Characters as the runtime counts them (code points; the input's
        // own limit counts UTF-16 units and a pasted text may pass it).
        var limit = tag.write === 'text' ? maxLength(tag) : null;
        if (limit !== null && Array.from(text).length > limit) {
            $('write-result').textContent = tag.name + ' takes at most ' + limit + ' characters';
            return;
        }
        // "E" 2 or 3: taken, but held to the lower or upper end of the
        // tag's range; "V" is what the tag will show.
        post('/WriteTag', {tagId: tag.id, value: value})
            .then(function (d) {
                $('write-result').textContent = d && (d.E === 2 || d.E === 3) ?
                    'held to ' + (d.E === 2 ? 'the lowest value ' : 'the highest value ') + d.V : 'written';
            })
            .catch(function (error) { $('write-result').textContent = error.message; });
    }

    function countClick() {
        var current = values['2_13_0'].value.textContent;
        post('/WriteTag', {tagId: '2_13_0', value: (Number(current) || 0) + 1}).catch(function () {});
    }

    function buildTable() {
        var select = $('write-tag');
        TAGS.forEach(function (tag, index) {
            var body = document.querySelector('#' + (tag.table || 'values') + ' tbody');
            var parts = tag.id.split('_');
            var row = document.createElement('tr');
            row.id = 'tag-' + tag.id;
            ['name', 'element', 'value', 'state'].forEach(function (name) {
                var cell = document.createElement('td');
                cell.className = name;
                row.appendChild(cell);
            });
            row.cells[0].textContent = tag.name;
            row.cells[1].textContent = parts[parts.length - 1];
            body.appendChild(row);
            values[tag.id] = {tag: tag, element: row, value: row.cells[2], state: row.cells[3]};
            if (tag.write) {
                var option = document.createElement('option');
                option.value = String(index);
                option.textContent = tag.name + ' [' + parts[parts.length - 1] + ']';
                select.appendChild(option);
            }
        });
    }

    // The part of the screen each picture of config.js brings into view.
    var PICTURE_PARTS = {1: 'values', 2: 'trend', 3: 'recipes'};

    function showPicture(picture, scroll) {
        $('picture').textContent = picture.name;
        var part = $(PICTURE_PARTS[picture.number]);
        if (scroll && part) part.scrollIntoView({block: 'start'});
        var buttons = document.querySelectorAll('#pictures button');
        for (var i = 0; i < buttons.length; i++) {
            buttons[i].classList.toggle('active', buttons[i].dataset.number === String(picture.number));
        }
    }

    function init() {
        if (typeof config !== 'undefined') {
            document.title = config.projectName;
            $('project').textContent = config.projectName;
            $('version').textContent = 'for runtime ' + config.buildVersion;
            var nav = $('pictures');
            config.pictures.forEach(function (picture) {
                var button = document.createElement('button');
                button.textContent = picture.name;
                button.dataset.number = String(picture.number);
                button.addEventListener('click', function () { showPicture(picture, true); });
                nav.appendChild(button);
            });
            if (config.pictures.length > 0) showPicture(config.pictures[0]);
        }
        buildTable();
        $('write').addEventListener('submit', write);
        $('write-tag').addEventListener('change', chooseWriteTag);
        chooseWriteTag();
        $('click').addEventListener('click', countClick);
        session.connect();
    }

    // For the screen's other parts (login.js, trend.js): requests in this
    // session, and whether it is open (its websocket keeps it alive).
    window.operatorScreen = {post: post, online: function () { return session.online; }};
    document.addEventListener('DOMContentLoaded', init);
}());
