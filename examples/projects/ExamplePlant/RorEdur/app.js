// Placeholder operator screen: shows the project's name and version and lets
// the operator switch between the pictures listed in config.js.
(function () {
    'use strict';

    function showPicture(picture) {
        document.getElementById('picture').textContent = picture.name;
        var buttons = document.querySelectorAll('#pictures button');
        for (var i = 0; i < buttons.length; i++) {
            buttons[i].classList.toggle('active', buttons[i].dataset.number === String(picture.number));
        }
    }

    function init() {
        if (typeof config === 'undefined') {
            return;
        }
        document.title = config.projectName;
        document.getElementById('project').textContent = config.projectName;
        document.getElementById('version').textContent = 'Version ' + config.buildVersion;
        var nav = document.getElementById('pictures');
        config.pictures.forEach(function (picture) {
            var button = document.createElement('button');
            button.textContent = picture.name;
            button.dataset.number = String(picture.number);
            button.addEventListener('click', function () { showPicture(picture); });
            nav.appendChild(button);
        });
        if (config.pictures.length > 0) {
            showPicture(config.pictures[0]);
        }
    }

    document.addEventListener('DOMContentLoaded', init);
}());
