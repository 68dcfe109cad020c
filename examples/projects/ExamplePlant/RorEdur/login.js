// The login box of the example's operator screen: logs the operator
// session in and out and shows the current user as the runtime pushes the
// session's "__CurrentUser_FullName" (tag element 3_2_0, a row of the table).
// The runtime compares the Base64 text of the password's SHA-1 digest, so
// that is what the box sends; it is computed here because the browser's own
// digest functions exist only on HTTPS and localhost pages.
(function () {
    'use strict';

    var FULL_NAME_CELL = '#tag-3_2_0 td.value';
    var MESSAGES = {
        2: 'unknown user or wrong password',
        3: 'too many failed logins: the account is locked',
        4: 'the account is disabled',
        5: 'the password has expired',
        99: 'user management is not running'
    };

    function $(id) { return document.getElementById(id); }

    function utf8Bytes(text) {
        var bytes = [];
        var encoded = unescape(encodeURIComponent(text));
        for (var i = 0; i < encoded.length; i++) bytes.push(encoded.charCodeAt(i));
        return bytes;
    }

    function sha1(bytes) {
        var h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0];
        var length = bytes.length;
        var padded = bytes.concat([0x80]);
        while (padded.length % 64 !== 56) padded.push(0);
        var bits = length * 8;
        for (var shift = 56; shift >= 0; shift -= 8) {
            padded.push(shift >= 32 ? Math.floor(bits / Math.pow(2, shift)) & 0xff : (bits >>> shift) & 0xff);
        }
        var rotate = function (x, n) { return (x << n) | (x >>> (32 - n)); };
        for (var block = 0; block < padded.length; block += 64) {
            var w = [];
            for (var t = 0; t < 16; t++) {
                var at = block + t * 4;
                w[t] = (padded[at] << 24) | (padded[at + 1] << 16) | (padded[at + 2] << 8) | padded[at + 3];
            }
            for (t = 16; t < 80; t++) w[t] = rotate(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
            var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
            for (t = 0; t < 80; t++) {
                var f, k;
                if (t < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
                else if (t < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
                else if (t < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
                else { f = b ^ c ^ d; k = 0xCA62C1D6; }
                var next = (rotate(a, 5) + f + e + k + w[t]) | 0;
                e = d; d = c; c = rotate(b, 30); b = a; a = next;
            }
            h = [(h[0] + a) | 0, (h[1] + b) | 0, (h[2] + c) | 0, (h[3] + d) | 0, (h[4] + e) | 0];
        }
        var digest = '';
        h.forEach(function (word) {
            for (var s = 24; s >= 0; s -= 8) digest += String.fromCharCode((word >>> s) & 0xff);
        });
        return digest;
    }

    function passwordDigest(password) { return btoa(sha1(utf8Bytes(password))); }

    function showUser() {
        var cell = document.querySelector(FULL_NAME_CELL);
        var name = cell ? cell.textContent : '';
        $('current-user').textContent = name === '' ? 'nobody' : name;
    }

    function login(event) {
        event.preventDefault();
        var result = $('login-result');
        window.operatorScreen.post('/UserLogin', {
            name: $('login-name').value,
            password: passwordDigest($('login-password').value)
        }).then(function (d) {
            var session = JSON.parse(d);
            $('login-password').value = '';
            result.textContent = session.errorCode === 0 ? '' :
                (MESSAGES[session.errorCode] || 'refused (' + session.errorCode + ')');
        }).catch(function (error) { result.textContent = error.message; });
    }

    function logout() {
        window.operatorScreen.post('/UserLogout', {}).catch(function (error) {
            $('login-result').textContent = error.message;
        });
    }

    function init() {
        $('login-form').addEventListener('submit', login);
        $('logout').addEventListener('click', logout);
        var cell = document.querySelector(FULL_NAME_CELL);
        if (cell) new MutationObserver(showUser).observe(cell, {childList: true, characterData: true, subtree: true});
        showUser();
    }

    document.addEventListener('DOMContentLoaded', init);
}());
