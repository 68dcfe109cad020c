#include "AlertDatabaseSchema.hpp"

#include <SQLiteCpp/Database.h>

namespace OstrelIot::AlertNotifier {

void createAlertTable(SQLite::Database& database) {
    database.exec(
        "CREATE TABLE IF NOT EXISTS notifications(id INTEGER PRIMARY KEY, definitionNumber INTEGER, creationTime "
        "DATETIME, acknowledgeTime DATETIME, goneTime DATETIME, comment TEXT); ");
    database.exec("CREATE INDEX IF NOT EXISTS notifications_creationTime_idx ON notifications(creationTime);");
    // The alerts not gone yet, which a change of the definitions looks
    // through: a few among a log of many.
    database.exec(
        "CREATE INDEX IF NOT EXISTS notifications_open_idx ON notifications(definitionNumber) WHERE goneTime IS "
        "NULL;");
}

void createTextsTable(SQLite::Database& database) {
    database.exec(
        "CREATE TABLE IF NOT EXISTS texts(id INTEGER PRIMARY KEY, definitionNumber INTEGER, language INTEGER, "
        "alertText TEXT, validFrom DATETIME, validTo DATETIME);");
    // Reading an alert back joins the texts of its definition: without the
    // index every alert read scans the texts of every definition, and a
    // start that reads back an alert of each of 20,000 definitions with
    // three texts compared 1.2 thousand million rows. A file made before it
    // gains it here.
    database.exec("CREATE INDEX IF NOT EXISTS texts_definitionNumber_idx ON texts(definitionNumber);");
}

void createDynamicTextsTable(SQLite::Database& database) {
    database.exec(
        "CREATE TABLE IF NOT EXISTS dynamicTexts(id INTEGER PRIMARY KEY, alertId INTEGER, key TEXT, value, isBool "
        "INTEGER);");
    // Reading one alert back (every acknowledgement, comment and end of an
    // alert that is no longer current) joins its values by alert id: without
    // the index that scans every value of the log. A file made before it
    // gains it here.
    database.exec("CREATE INDEX IF NOT EXISTS dynamicTexts_alertId_idx ON dynamicTexts(alertId);");
}

void createDefinitionDataTable(SQLite::Database& database) {
    database.exec(
        "CREATE TABLE IF NOT EXISTS definitionData(id INTEGER PRIMARY KEY, definitionNumber INTEGER, alertType "
        "INTEGER, group1 TEXT, group2 TEXT, group3 TEXT, group4 TEXT, versionId TEXT, validFrom DATETIME, validTo "
        "DATETIME);");
    // The same for the data of the definition's version.
    database.exec(
        "CREATE INDEX IF NOT EXISTS definitionData_definitionNumber_idx ON definitionData(definitionNumber);");
}

void createAlertTables(SQLite::Database& database) {
    createAlertTable(database);
    createTextsTable(database);
    createDynamicTextsTable(database);
    createDefinitionDataTable(database);
}

}  // namespace OstrelIot::AlertNotifier
