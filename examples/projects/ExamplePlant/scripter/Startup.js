// Runs once when the script engine has its tasks: gives the line a name and a
// recipe when the project starts with empty values.
import * as base from './scriptBase.js';

const ids = {
    machineName: '3_6_0',
    recipeName: '3_9_0',
    setpoint: '2_8_0',
};

let tags = {};
const vars = {};

export function ___constructor(systemCalls, clearRequire) {}

export function ___getUsedTags() {
    return base.usedTags(ids);
}

export function ___setUsedTags(currentTags) {
    tags = currentTags;
}

export function ___getUsedVars() {
    return vars;
}

export function ___resetScriptValues() {}

export function ___program() {
    if (!tags[ids.machineName]) {
        tags[ids.machineName] = 'Filler 1';
    }
    if (!tags[ids.recipeName]) {
        tags[ids.recipeName] = 'Standard';
    }
    if (base.numberOf(tags[ids.setpoint], 0) <= 0) {
        tags[ids.setpoint] = 40;
    }
}
