// Cyclic task: counts its own runs and, every tenth run, one more batch.
import * as base from './scriptBase.js';

const ids = {
    scriptCycles: '2_12_0',
    batchCounter: '2_11_0',
    batchName: '3_7_0',
};

let system = null;
let tags = {};
const vars = { runs: 0 };

export function ___constructor(systemCalls, clearRequire) {
    system = systemCalls;
}

export function ___getUsedTags() {
    return base.usedTags(ids);
}

export function ___setUsedTags(currentTags) {
    tags = currentTags;
}

export function ___getUsedVars() {
    return vars;
}

export function ___resetScriptValues() {
    vars.runs = 0;
}

export function ___program() {
    vars.runs += 1;
    tags[ids.scriptCycles] = base.numberOf(tags[ids.scriptCycles], 0) + 1;
    if (vars.runs % 10 === 0) {
        const batch = base.numberOf(tags[ids.batchCounter], 0) + 1;
        tags[ids.batchCounter] = batch;
        tags[ids.batchName] = 'Batch ' + batch;
    }
}

// Called from the operator screen: starts counting again at the given number.
export function resetBatches(start) {
    tags[ids.batchCounter] = base.numberOf(start, 0);
}

// Called from the operator screen: shows the trend picture on every screen.
export function showTrend() {
    system.ChangePicture(0, 2);
}

// Called from the operator screen: names the current batch with the text the
// operator typed (quotes and line breaks included).
export function nameBatch(text) {
    tags[ids.batchName] = String(text);
}
