// Shared part of the example's scripts. The script engine calls the same six
// entry points on every script module; each script keeps its own tag list and
// variables and takes the plumbing from here.

// Makes the object the script engine fills before a run: one property per
// tag element the script uses, named by the element id ("2_11_0").
export function usedTags(elementIds) {
    const tags = {};
    for (const id of Object.values(elementIds)) {
        tags[id] = null;
    }
    return tags;
}

// A number read from a tag, or the fallback when the tag holds none yet.
export function numberOf(value, fallback) {
    return typeof value === 'number' && !Number.isNaN(value) ? value : fallback;
}
