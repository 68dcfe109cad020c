// The scripts box of the example's operator screen: calls the counter
// script's nameBatch function with the typed text. The runtime passes the
// text to the script as a value, so quotes in it are just characters; the
// script writes it to BatchName (a row of the table).
(function () {
    'use strict';

    function $(id) { return document.getElementById(id); }

    function nameBatch(event) {
        event.preventDefault();
        var result = $('script-result');
        result.textContent = '';
        window.operatorScreen.post('/ExecuteScriptFunction', {
            functionName: 'Counter.nameBatch',
            paramArray: [$('script-batch-name').value]
        }).then(function () { result.textContent = 'called'; })
            .catch(function (error) { result.textContent = error.message; });
    }

    // The script writes the text to BatchName: the input holds it to that
    // tag's length, which a longer text would be refused for.
    var batchName = tagDefinitionOf('3_7');
    if (batchName && batchName.maxLength > 0) $('script-batch-name').maxLength = batchName.maxLength;
    $('script-form').addEventListener('submit', nameBatch);
})();
