/*
 * Registers a copy of SQLite's default file-system layer as the new default, with its xOpen
 * replaced. A file opened through it gets a CountedFile in front of the real layer's own file
 * object, and METHODS passes the calls on it to that object. Syncs are counted on the way, and
 * both syncs and shared memory barriers can be made to wait there. Counters and holds are globals
 * guarded by countsMutex, since SQLite's callbacks are plain functions that know no FileSyncs
 * instance.
 */
#include "ostrel/testing/FileSyncs.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace OstrelIot::Testing {

namespace {

std::mutex countsMutex;
// By file and by the thread that asked.
std::map<std::pair<std::string, std::thread::id>, std::size_t> counts;
// The syncs held, under countsMutex.
std::optional<std::string> heldSuffix;
// Counts waiting threads, so after release() it falls to zero only as they wake up one after
// another.
std::size_t heldNow = 0;
// Shared by held syncs and held barriers, which wait on different conditions. Wake it with
// notify_all: notify_one could wake a thread whose condition is still false and leave the right
// one asleep.
std::condition_variable released;
// The barriers held (see holdBarriers), under countsMutex: those of other
// threads than the one that asked wait their turn, numbered as they come.
std::optional<std::string> barrierSuffix;
std::thread::id barrierHolder;
// Turn numbers: a barrier takes the next value of barriersCome and goes on once barriersPassed has
// reached it. With 3 come and 1 passed, turns 2 and 3 still wait.
std::size_t barriersCome = 0;
std::size_t barriersPassed = 0;

// The size check comes first because the subtraction would wrap for a name shorter than the
// suffix. An empty suffix matches every name.
bool endsWith(std::string const& name, std::string const& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

sqlite3_vfs* real = nullptr;
// Has static storage because SQLite keeps the pointer: a connection opened during an instance's
// life still uses it after the destructor.
sqlite3_vfs layer;

// Our part of an open file; the real layer's file follows it in memory.
struct CountedFile {
    // Must stay the first member: SQLite knows only a sqlite3_file pointer, and the callbacks cast
    // it back to CountedFile.
    sqlite3_file base;
    sqlite3_file* file;
    // A pointer, because SQLite provides raw memory for the file and runs no constructor or
    // destructor on it. xOpen allocates the name and xClose frees it.
    std::string const* name;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file)->file; }

int xClose(sqlite3_file* file) {
    auto* counted = reinterpret_cast<CountedFile*>(file);
    auto const result = counted->file->pMethods ? counted->file->pMethods->xClose(counted->file) : SQLITE_OK;
    delete counted->name;
    return result;
}
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), b, n, o); }
int xWrite(sqlite3_file* f, void const* b, int n, sqlite3_int64 o) {
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int xSync(sqlite3_file* f, int flags) {
    {
        // The lock ends with this block, before the real sync, so a slow sync does not stop other
        // threads from counting or a test from asking.
        std::unique_lock lock(countsMutex);
        auto const& name = *reinterpret_cast<CountedFile*>(f)->name;
        // Counted before the wait, so a held sync already shows in of() and onThisThread().
        ++counts[{name, std::this_thread::get_id()}];
        if (heldSuffix && endsWith(name, *heldSuffix)) {
            ++heldNow;
            released.wait(lock, [&] { return !heldSuffix || !endsWith(name, *heldSuffix); });
            --heldNow;
        }
    }
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int xLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int xUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    // The real barrier is done first; the hold only delays the return to SQLite.
    realOf(f)->pMethods->xShmBarrier(realOf(f));
    std::unique_lock lock(countsMutex);
    auto const& name = *reinterpret_cast<CountedFile*>(f)->name;
    // The thread that called holdBarriers is let through, otherwise a test that uses the database
    // itself would wait for its own passBarrier().
    if (!barrierSuffix || !endsWith(name, *barrierSuffix) || std::this_thread::get_id() == barrierHolder) return;
    auto const turn = ++barriersCome;
    released.wait(lock, [&] { return !barrierSuffix || barriersPassed >= turn; });
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, page);
}

// Version 3 tells SQLite that the shared memory entries and xFetch/xUnfetch are present. The order
// of the entries is fixed by sqlite3_io_methods.
sqlite3_io_methods const METHODS = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int xOpen(sqlite3_vfs* /*vfs*/, char const* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counted = reinterpret_cast<CountedFile*>(file);
    // The real file object starts right behind CountedFile, in the room that szOsFile reserved for
    // it.
    counted->file = reinterpret_cast<sqlite3_file*>(counted + 1);
    // SQLite passes a null name for temporary files; they are counted under an empty name.
    counted->name = new std::string(name ? name : "");
    auto const result = real->xOpen(real, name, counted->file, flags, outFlags);
    // A file the real layer did not open is not closed through us either.
    counted->base.pMethods = counted->file->pMethods ? &METHODS : nullptr;
    // With null pMethods SQLite does not call xClose, so the name has to be freed here. If the
    // real layer failed but set pMethods, xClose still comes and frees it.
    if (!counted->base.pMethods) delete counted->name;
    return result;
}

}  // namespace

FileSyncs::FileSyncs() {
    real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no SQLite file-system layer");
    // The copy keeps the real layer's other functions and its pAppData, so what is not about open
    // files works as before.
    layer = *real;
    layer.zName = "ostrel-file-syncs";
    layer.pNext = nullptr;
    // SQLite allocates this many bytes per file: ours plus what the real layer needs for its own.
    layer.szOsFile = static_cast<int>(sizeof(CountedFile)) + real->szOsFile;
    layer.xOpen = xOpen;
    std::lock_guard lock(countsMutex);
    counts.clear();
    if (sqlite3_vfs_register(&layer, 1) != SQLITE_OK) throw std::runtime_error("the counting layer was refused");
}

FileSyncs::~FileSyncs() {
    // Comes first so that threads held in a sync or barrier go on; nobody else would wake them
    // once the instance is gone.
    release();
    sqlite3_vfs_unregister(&layer);
}

void FileSyncs::hold(std::string const& suffix) {
    std::lock_guard lock(countsMutex);
    heldSuffix = suffix;
}

void FileSyncs::release() {
    {
        std::lock_guard lock(countsMutex);
        heldSuffix.reset();
        barrierSuffix.reset();
    }
    released.notify_all();
}

void FileSyncs::holdBarriers(std::string const& suffix) {
    std::lock_guard lock(countsMutex);
    barrierSuffix = suffix;
    barrierHolder = std::this_thread::get_id();
    barriersCome = 0;
    barriersPassed = 0;
}

std::size_t FileSyncs::barriersHeld() const {
    std::lock_guard lock(countsMutex);
    return barriersCome;
}

void FileSyncs::passBarrier() {
    {
        std::lock_guard lock(countsMutex);
        // A pass is remembered: called before a barrier has come, it lets the next one through
        // without waiting.
        ++barriersPassed;
    }
    released.notify_all();
}

std::size_t FileSyncs::held() const {
    std::lock_guard lock(countsMutex);
    return heldNow;
}

namespace {

// Adds up the files that match, so two databases of the same name in different folders count
// together. Without a thread, the syncs of all threads are taken.
std::size_t countOf(std::string const& suffix, std::optional<std::thread::id> thread) {
    std::lock_guard lock(countsMutex);
    std::size_t total = 0;
    for (auto const& [key, syncs] : counts) {
        auto const& [name, by] = key;
        if (thread && by != *thread) continue;
        if (endsWith(name, suffix)) total += syncs;
    }
    return total;
}

}  // namespace

std::size_t FileSyncs::of(std::string const& suffix) const { return countOf(suffix, std::nullopt); }

std::size_t FileSyncs::onThisThread(std::string const& suffix) const {
    return countOf(suffix, std::this_thread::get_id());
}

}  // namespace OstrelIot::Testing
