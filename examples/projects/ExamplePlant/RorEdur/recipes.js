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
    // The tag each value column stores (the table's "tags" in
    // DataManagementConfig.json): its numbers are shown with the tag's
    // decimals.
    var COLUMN_TAGS = {MixSpeed: '2_14_0', MixTime: '2_15_0', Note: '3_11_0'};
    var GRID = 'recipes';

    function $(id) { return document.getElementById(id); }

    // Right after the runtime's start the grid is refused until the record
    // tables have come: it is asked for again until it opens, since only an
    // open grid gets the "dataChanged" messages.
    var REFUSED_RETRY_MS = 1000;
    function openGrid() {
        return readGrid().catch(function () { setTimeout(openGrid, REFUSED_RETRY_MS); });
    }

    var session = new OperatorSession({
        opened: function () { return openGrid(); },
        message: function (message) {
            if (message.type === 'dataChanged' && message.options.RequestControlId === GRID) {
                readGrid().catch(function () {});
            }
        }
    });
    function post(route, body) { return session.post(route, body); }

    // The names the grid shows, and whether it shows every recipe.
    var shown = {names: [], whole: false};

    function showRows(rows, total) {
        shown = {names: (rows || []).map(function (row) { return String(row[0]); }),
            whole: (rows || []).length >= (total || 0)};
        var body = document.querySelector('#recipe-grid tbody');
        body.textContent = '';
        (rows || []).forEach(function (row) {
            var line = document.createElement('tr');
            row.forEach(function (value, column) {
                var cell = document.createElement('td');
                var tag = COLUMN_TAGS[COLUMNS[column]];
                cell.textContent = tag ? formatTagValue(tag, value) : value === null ? '' : String(value);
                line.appendChild(cell);
            });
            line.addEventListener('click', function () { $('recipe-name').value = String(row[0]); });
            body.appendChild(line);
        });
        $('recipes').dataset.rows = String((rows || []).length);
    }

    var readGrid = session.reader(function () {
        var query = {RequestControlId: GRID, Columns: COLUMNS, Filter: null, Sort: null, Offset: 0, Count: 100};
        return post('/GetGridData', {language: '0', view: VIEW, query: query})
            .then(function (d) { showRows(d && d.Data, d && d.TotalCount); });
    });

    // route: what to ask; done: the word for the result; existing: whether
    // the recipe must be one the grid lists (a load or a deletion of a name
    // that is none is answered here, not refused by the runtime).
    function request(route, done, existing) {
        var name = $('recipe-name').value.trim();
        if (name === '') {
            $('recipe-result').textContent = 'name missing';
            return;
        }
        if (existing && shown.whole && shown.names.indexOf(name) < 0) {
            $('recipe-result').textContent = 'there is no recipe "' + name + '"';
            return;
        }
        post(route, {name: name, type: TABLE})
            .then(function () { $('recipe-result').textContent = done + ' ' + name; })
            // The runtime's reason ("there is no record "X" in "Mixes"").
            .catch(function (error) { $('recipe-result').textContent = error.message; });
    }

    function init() {
        // "/ReceiveRecord" takes the tags' values into a record, "/SendRecord"
        // sends a record's values out to the tags.
        $('recipe-save').addEventListener('click', function () { request('/ReceiveRecord', 'saved', false); });
        $('recipe-load').addEventListener('click', function () { request('/SendRecord', 'loaded', true); });
        $('recipe-delete').addEventListener('click', function () { request('/DeleteRecord', 'deleted', true); });
        session.connect();
    }

    document.addEventListener('DOMContentLoaded', init);
}());
