// Trend of the example's "Trend" logger on the operator screen: the last ten
// minutes of RecipeSpeed as the data logger stored them, read with
// "/GetLoggerValues" every two seconds and drawn as a step line in SVG.
// It reads in the screen's own session (app.js), while that is open: a
// session of its own without a websocket would end after the server's
// "connectionTimeout" and have its reads refused. Plain JavaScript, no build.
(function () {
    'use strict';

    var LOGGER_ID = 'b5d0c3a4-7e21-4f6a-9c58-2f1e6d9a0b17';
    var TAG_ID = '2_14_0';
    var SPAN_MS = 10 * 60 * 1000;
    var POLL_MS = 2000;
    var WIDTH = 600;
    var HEIGHT = 160;
    var MARGIN = 8;
    var SVG = 'http://www.w3.org/2000/svg';

    function $(id) { return document.getElementById(id); }

    // "/Date(<ms>)/" to milliseconds; a value without number is left out.
    function toPoints(d) {
        var points = [];
        d.forEach(function (point) {
            var time = Number(/\((\d+)\)/.exec(point.ValueTime)[1]);
            var value = typeof point.Value === 'boolean' ? (point.Value ? 1 : 0) : point.Value;
            if (typeof value === 'number') points.push({t: time, v: value});
        });
        return points;
    }

    function draw(points, from, to) {
        var chart = $('trend-chart');
        while (chart.firstChild) chart.removeChild(chart.firstChild);
        chart.setAttribute('data-points', String(points.length));
        chart.style.background = '#fff';
        $('trend-info').textContent = points.length + ' points';
        if (points.length === 0) return;
        var low = Math.min.apply(null, points.map(function (p) { return p.v; }));
        var high = Math.max.apply(null, points.map(function (p) { return p.v; }));
        if (high === low) { high += 1; low -= 1; }
        function x(t) { return MARGIN + (Math.max(t, from) - from) / (to - from) * (WIDTH - 2 * MARGIN); }
        function y(v) { return HEIGHT - MARGIN - (v - low) / (high - low) * (HEIGHT - 2 * MARGIN); }
        // A logged value holds until the next one: a step line.
        var path = 'M' + x(points[0].t).toFixed(1) + ' ' + y(points[0].v).toFixed(1);
        for (var i = 1; i < points.length; i++) {
            path += ' H' + x(points[i].t).toFixed(1) + ' V' + y(points[i].v).toFixed(1);
        }
        path += ' H' + x(to).toFixed(1);
        var line = document.createElementNS(SVG, 'path');
        line.setAttribute('d', path);
        line.setAttribute('fill', 'none');
        line.setAttribute('stroke', '#1f3a5f');
        line.setAttribute('stroke-width', '2');
        chart.appendChild(line);
        var label = document.createElementNS(SVG, 'text');
        label.setAttribute('x', String(MARGIN));
        label.setAttribute('y', '14');
        label.textContent = formatTagValue(TAG_ID, low) + ' … ' + formatTagValue(TAG_ID, high);
        chart.appendChild(label);
    }

    function poll() {
        var screen = window.operatorScreen;
        if (!screen || !screen.online()) {
            setTimeout(poll, POLL_MS);
            return;
        }
        var to = Date.now();
        var from = to - SPAN_MS;
        var request = {loggerId: LOGGER_ID, tagId: TAG_ID, duplicatePoints: false, valueCount: 200,
            from: from, to: to, compr: 'None', interpolateBoundaries: true};
        screen.post('/GetLoggerValues', request)
            .then(function (d) { draw(toPoints(d), from, to); })
            // A read refused (the link lost meanwhile) is asked again at the
            // next turn; the chart keeps what it showed.
            .catch(function () {})
            .then(function () { setTimeout(poll, POLL_MS); });
    }

    document.addEventListener('DOMContentLoaded', poll);
}());
