// The project's tag definitions as the screen needs them, by tag id (type
// digit, "_", the tag's "FileIndex" in Tags.json): its name, its type and,
// for a Numeric tag, its "DecimalCount", the number of decimals its values
// are shown with, for a String tag its "MaxLength", the most characters it
// takes (the write form holds a text to it). Written with the project's
// tags, like config.js: a tag changed in Tags.json is changed here too (the
// screen's browser test compares the two). Plain JavaScript, no build.
var tagDefinitions = {
    '1_0': {name: 'DefaultBooleanVariable', type: 'Boolean'},
    '1_1': {name: 'StaticBooleanOn', type: 'Boolean'},
    '1_2': {name: 'StaticBooleanOff', type: 'Boolean'},
    '1_3': {name: '__CurrentUser_IsOnline', type: 'Boolean'},
    '1_4': {name: 'PumpRunning', type: 'Boolean'},
    '1_5': {name: 'ValveOpen', type: 'Boolean'},
    '1_6': {name: 'DoorAlarms', type: 'Boolean'},
    '1_7': {name: 'ResetCommand', type: 'Boolean'},
    '1_8': {name: 'BatchLoggingOn', type: 'Boolean'},
    '1_9': {name: 'AdministratorsActive', type: 'Boolean'},
    '1_10': {name: 'OperatorsActive', type: 'Boolean'},
    '1_11': {name: 'HighLevelActive', type: 'Boolean'},
    '1_12': {name: 'HighLevelAcknowledge', type: 'Boolean'},
    '1_13': {name: 'HighLevelAcknowledged', type: 'Boolean'},
    '1_14': {name: 'AlertsSuppressed', type: 'Boolean'},
    '1_15': {name: 'IecPumpOn', type: 'Boolean'},
    '2_0': {name: 'DefaultNumericVariable', type: 'Numeric', decimalCount: 0},
    '2_1': {name: '__Current_UTCTime', type: 'Numeric', decimalCount: 0},
    '2_2': {name: '__Alert_Language', type: 'Numeric', decimalCount: 0},
    '2_3': {name: '__Alert_Count', type: 'Numeric', decimalCount: 0},
    '2_4': {name: '__Alert_CountA', type: 'Numeric', decimalCount: 0},
    '2_5': {name: '__CurrentUser_InactiveSeconds', type: 'Numeric', decimalCount: 0},
    '2_6': {name: 'TankLevel', type: 'Numeric', decimalCount: 1},
    '2_7': {name: 'Temperature', type: 'Numeric', decimalCount: 1},
    '2_8': {name: 'Setpoint', type: 'Numeric', decimalCount: 1},
    '2_9': {name: 'ZoneTemperatures', type: 'Numeric', decimalCount: 0},
    '2_10': {name: 'DosingFlow', type: 'Numeric', decimalCount: 2},
    '2_11': {name: 'BatchCounter', type: 'Numeric', decimalCount: 0},
    '2_12': {name: 'ScriptCycles', type: 'Numeric', decimalCount: 0},
    '2_13': {name: 'SessionClicks', type: 'Numeric', decimalCount: 0},
    '2_14': {name: 'RecipeSpeed', type: 'Numeric', decimalCount: 0},
    '2_15': {name: 'RecipeTime', type: 'Numeric', decimalCount: 0},
    '2_16': {name: 'OrderQuantity', type: 'Numeric', decimalCount: 0},
    '2_17': {name: 'LevelHistory', type: 'Numeric', decimalCount: 0},
    '2_18': {name: 'IecSpeed', type: 'Numeric', decimalCount: 2},
    '2_19': {name: 'PlcCounter', type: 'Numeric', decimalCount: 0},
    '3_0': {name: 'DefaultStringVariable', type: 'String', maxLength: 64},
    '3_1': {name: '__System_RuntimeVersion', type: 'String', maxLength: 64},
    '3_2': {name: '__CurrentUser_FullName', type: 'String', maxLength: 64},
    '3_3': {name: '__CurrentLanguage', type: 'String', maxLength: 64},
    '3_4': {name: '__Alert_LastText', type: 'String', maxLength: 64},
    '3_5': {name: '__Alert_LastAText', type: 'String', maxLength: 64},
    '3_6': {name: 'MachineName', type: 'String', maxLength: 32},
    '3_7': {name: 'BatchName', type: 'String', maxLength: 32},
    '3_8': {name: 'OrderNumber', type: 'String', maxLength: 20},
    '3_9': {name: 'RecipeName', type: 'String', maxLength: 32},
    '3_10': {name: 'DeviceLabel', type: 'String', maxLength: 16},
    '3_11': {name: 'OperatorNote', type: 'String', maxLength: 80}
};

// A value as the screen shows it: a number of a Numeric tag with its tag's
// decimals (80.96000000000001 of TankLevel, 1 decimal, is 81.0, halfway
// away from zero), anything else as its text; null (no value) as nothing.
// The runtime writes the numbers of alert texts by the same rules. `id` is a tag id or an
// element id (tag id, "_", element index).
function formatTagValue(id, value) {
    if (value === null || value === undefined) return '';
    if (typeof value !== 'number') return String(value);
    var definition = tagDefinitionOf(id);
    if (!definition || definition.decimalCount === undefined) return String(value);
    // toFixed takes 0 to 100 decimals; a value past 1e21 it writes as
    // String() does.
    return value.toFixed(Math.min(Math.max(definition.decimalCount, 0), 100));
}

// The definition of a tag id or an element id (tag id, "_", element index).
function tagDefinitionOf(id) {
    return tagDefinitions[id] || tagDefinitions[id.replace(/_\d+$/, '')] || null;
}
