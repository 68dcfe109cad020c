// The controller box of the example's operator screen: variables of the
// controller's IEC runtime ("driver-brimset-web") and of its PLC
// ("driver-brimset-studio"). app.js registers them with the screen's other
// tags, shows them in this box's table and offers them in the write form;
// while no runtime answers they show their error state.
(function () {
    'use strict';

    window.operatorScreenTags = (window.operatorScreenTags || []).concat([
        {id: '1_15_0', name: 'IecPumpOn (IEC runtime)', write: 'bool', table: 'controller-values'},
        {id: '2_18_0', name: 'IecSpeed (IEC runtime)', write: 'number', table: 'controller-values'},
        {id: '2_19_0', name: 'PlcCounter (PLC)', write: 'number', table: 'controller-values'}
    ]);
})();
