#pragma once

#include <cstddef>
#include <string>

namespace OstrelIot::Testing {

// Counts the syncs SQLite asks of the files it opens, by file: while an
// instance lives, every connection opened (by the code under test, with the
// default file-system layer) goes through a layer that counts each sync and
// hands everything on to the real one. What a change is answered on can so
// be told apart from what a power cut takes: a commit not synced is only in
// the page cache. One instance at a time; a connection opened while it
// lives may outlive it (it goes on through the layer, which stays).
class FileSyncs {
public:
    FileSyncs();
    ~FileSyncs();
    FileSyncs(FileSyncs const&) = delete;
    FileSyncs& operator=(FileSyncs const&) = delete;

    // The syncs of files whose path ends with `suffix` ("alerts.db-wal")
    // since the instance was made.
    std::size_t of(std::string const& suffix) const;
    // The same, only those the calling thread made: what a service's loop
    // waited for, as against a thread that syncs behind it.
    std::size_t onThisThread(std::string const& suffix) const;

    // From now on a sync of a file whose path ends with `suffix` waits,
    // counted, until release() (or the instance's end): what a change's
    // answer waits for can so be held while the rest goes on.
    void hold(std::string const& suffix);
    // Ends both holds.
    void release();
    // From now on a barrier of the shared memory of a file whose path ends
    // with `suffix`, on another thread than the caller's, waits until
    // passBarrier() lets it go, one at a time in the order they came (or
    // until release()). A connection reading the log's header goes through
    // one between its two copies: a reader held there, while a writer
    // commits, finds the copies differing when let go and reads them again
    // under the write lock, where its next barrier holds it with that lock.
    void holdBarriers(std::string const& suffix);
    // The barriers that came to wait since holdBarriers.
    std::size_t barriersHeld() const;
    void passBarrier();
    // The syncs that wait for release() now.
    std::size_t held() const;
};

}  // namespace OstrelIot::Testing
