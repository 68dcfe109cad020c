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

    function show(tagValue) {
        var row = values[tagValue.UniqueId];
        if (!row) return;
        var value = tagValue.Value;
        var tag = row.tag;
        row.value.textContent = tag.format === 'time' && typeof value === 'number' ?
            new Date(value).toISOString() : formatTagValue(tagValue.UniqueId, value);
        row.state.textContent = tagValue.Error === 1 ? 'OK' : 'error ' + tagValue.Error;
        row.element.className = tagValue.Error === 1 ? 'ok' : 'error';
    }

    // The most characters a text tag takes, or null.
    function maxLength(tag) {
        var definition = tagDefinitionOf(tag.id);
        return definition && definition.maxLength > 0 ? definition.maxLength : null;
    }

    // The input holds a text to the chosen tag's length, as the runtime
    // would refuse a longer one.
    function chooseWriteTag() {
        var tag = TAGS[Number($('write-tag').value)];
        var input = $('write-value');
        var limit = tag && tag.write === 'text' ? maxLength(tag) : null;
        if (limit === null) input.removeAttribute('maxlength');
        else input.maxLength = limit;
        $('write-result').textContent = '';
    }

    function write(event) {
        event.preventDefault();
        var tag = TAGS[Number($('write-tag').value)];
        var text = $('write-value').value;
        var value = tag.write === 'number' ? Number(text) : text;
        if (tag.write === 'number' && (text.trim() === '' || isNaN(value))) {
            $('write-result').textContent = 'not a number';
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

    function showPicture(picture) {
        $('picture').textContent = picture.name;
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
                button.addEventListener('click', function () { showPicture(picture); });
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
