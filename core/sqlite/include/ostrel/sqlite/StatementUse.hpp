#pragma once

#include <SQLiteCpp/Statement.h>

namespace OstrelIot {

// One use of a statement that is prepared once and kept across calls: the
// statement is reset however the use ends. A kept statement that stopped on
// a failure (a lock another program holds, a full disk) or between two rows
// stays active until it is reset, and while it is active every COMMIT on the
// connection fails with "SQL statements in progress": one failed read or
// write would keep every later transaction from being stored.
class StatementUse {
public:
    explicit StatementUse(SQLite::Statement& statement) : statement(statement) {}
    ~StatementUse() { statement.tryReset(); }
    StatementUse(StatementUse const&) = delete;
    StatementUse& operator=(StatementUse const&) = delete;

    SQLite::Statement& operator*() const { return statement; }
    SQLite::Statement* operator->() const { return &statement; }

private:
    SQLite::Statement& statement;
};

}  // namespace OstrelIot
