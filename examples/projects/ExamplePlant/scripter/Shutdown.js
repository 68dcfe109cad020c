// Runs once when the script engine stops: leaves the line in a safe state.
import * as base from './scriptBase.js';

const ids = {
    batchLoggingOn: '1_8_0',
    batchName: '3_7_0',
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
    tags[ids.batchLoggingOn] = false;
    tags[ids.batchName] = '';
}
