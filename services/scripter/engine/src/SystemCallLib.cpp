/*
 * Builds the library of system calls that scripts see, one entry per name in a fixed order. The
 * constructor walks the grouped name table and joins it with the map of implemented functions: a
 * name found there gets its function, any other gets notImplemented. Scripts can thus call every
 * listed name, and the flag in the entry tells whether real work stands behind it.
 */
#include "ostrel/script-engine/SystemCallLib.hpp"

#include "SystemCallImplementations.hpp"

#include <map>
#include <string_view>

namespace OstrelIot::Scripter::SystemCalls {

// The number zero, which the text calls also return on success.
SystemCallValue const SystemCallLib::NoError = SystemCallVariant{0.0};

// Ignores its arguments and reports success, so a script that uses such a call runs on. The list
// comes by value, unlike in the implemented functions, so the caller's arguments stay as they are.
SystemCallValue SystemCallLib::notImplemented(SystemCallValues) { return NoError; }

namespace {

// A run of consecutive names with one group number. The number is stored in every entry made from
// the run and need not be unique in the table.
struct Group {
    int number;
    std::vector<std::string_view> names;
};

// The names in table order, by group; the order is what scripts and the
// engineering tool know.
std::vector<Group> const& tableOrder() {
    // Group 2 appears twice, near the start and at the end. Joining the two runs would move the
    // entries in between and so change their positions. The same holds for a name added anywhere
    // but at the very end: "Sqrt" to "Tanh" are the first 16 names, so "SetTime" follows at offset
    // 16, and one more name in group 1 would push it and all later names back by one.
    static std::vector<Group> const groups = {
        {1,
         {"Sqrt", "Ln", "Exp", "Log", "Pow", "Abs", "Sin", "Cos", "Tan", "Arcsin", "Arccos", "Arctan", "Arctan2",
          "Sinh", "Cosh", "Tanh"}},
        {2, {"SetTime", "SetDate"}},
        {3,
         {"Alert", "AlertAsync", "SpecAlert", "GetAlert", "GetAlertCount", "ReplaceAlert", "AlertFilterCreate",
          "AlertFilterSet", "SetAlert", "GetSelectedAlertData", "SetInstanceAlertData", "calculateDIN8743",
          "LogEventString"}},
        {4, {"Append",    "Rewrite",      "Reset",     "Assign",       "AssignUnsafe", "BackCopyFiles", "Close",
             "CopyFiles", "CompareFiles", "CreateDir", "DeleteFiles",  "DeleteTree",   "ExistFile",     "GetIniString",
             "MoveFiles", "Read",         "ReadLine",  "SetIniString", "ValidPath",    "Write"}},
        {5,
         {"DBAccessValue",
          "DBAppend",
          "DBCopy",
          "DBDelete",
          "DBDeleteIndex",
          "DBFieldCount",
          "DBFieldType",
          "DBFindRecord",
          "DBGet",
          "DBPack",
          "DBPrint",
          "DBReceive",
          "DBReceiveIndex",
          "DBRecordName",
          "DBSend",
          "DBSendIndex",
          "DBSet",
          "DBSetKey",
          "DBSetDataPath",
          "DBSyncReceive",
          "DBSyncSend",
          "DBNotifyDataChanged",
          "GetBrowseColSelect",
          "GetBrowseSelect",
          "GetBrowseStatus",
          "PrintBrowse",
          "SetBrowse",
          "SetBrowseSelect",
          "SetBrowseRow",
          "ShowBrowse",
          "ShowFilterBrowse"}},
        {6,
         {"DBOpenODBC", "DBCloseODBC", "DBOpenODBCConnection", "DBSendSQLODBC", "DBProcedureODBC", "DBFetchTabODBC",
          "DBGetDataODBC", "DBPutDataODBC", "DBGetStampODBC", "DBPutStampODBC", "DBGetInfoTabODBC", "DBGetInfoDataODBC",
          "DBGetErrorODBC", "SetBrowseODBC", "ShowBrowseODBC"}},
        {7,
         {"DBRecipeChangeState", "DBRecipeChangeStateIndex", "DBRecipeChangeVersion", "DBRecipeChangeVersionIndex",
          "DBRecipeChangeName", "DBRecipeChangeNameIndex"}},
        {8,
         {"DiagramCurve", "DiagramHist", "DiagramInfo", "DiagramPlott", "DiagramSet", "GenLog", "GenLogDelta",
          "GetLogStatus", "SaveLog", "SetDlogPath", "StartLog", "StopLog", "GetLoggerStatisticNum"}},
        {9, {"DDEExecute", "DDEExecuteStatus"}},
        {10, {"Special", "EXTCALL", "LoadDll", "UnloadDll", "CallDllFunction"}},
        {11, {"StartProcess", "FindWindow", "AttachWindow", "DetachWindow", "SetWindowPosition"}},
        {12,
         {"WinExec", "LoadDllFx", "InitDllFx", "DeinitDllFx", "UnloadDllFx", "OpenDllFromFx", "ClodeDllFromFx",
          "ShowDllFromFx", "HideDllFromFx", "WriteDllFx", "ReadDllFx", "CallDllFunctionFx", "GetDllErrorFx",
          "SetDllMacroFx"}},
        {13, {"GetLevel", "GetUser", "SetLevel", "Login", "Logout", "GetUserData"}},
        {14, {"GetProjectName", "GetProjectPath", "GetLanguage", "SetLanguage"}},
        {15,
         {"WriteToProcess", "ReadFromProcess", "AddVarToPool", "CreatePool", "Definepublic", "DeletePool",
          "DeleteVarFromPool", "FetchList", "ForceItemList", "GetValue", "PoolStatus", "ReadTagsReady", "SetValue",
          "ValueChanged"}},
        {16,
         {"OpenPicture", "ClosePicture", "PrintPicture", "ChangeAllPictures", "OpenBrowser", "AddPicture",
          "ChangePicture", "NewPicture", "FillPictureArea", "FillImageView", "Picture", "GetPictureName",
          "GetCurrentFormat", "SetFormat"}},
        {17,
         {"GetCursorObjectName",
          "GetDriveSpace",
          "GetSystemPWString",
          "GetVisuPath",
          "InputDelay",
          "PlayWave",
          "Random",
          "Randomize",
          "SelectPrinter",
          "SetInputCursor",
          "SetNumpublic",
          "SetNumVarExt",
          "GetSystemState",
          "StatisticSetFilter",
          "StatisticCalculate",
          "StatisticClose",
          "ChangeProject",
          "GetTagProperty",
          "SetTagProperty",
          "DVExportView"}},
        {18,
         {"AppendString",
          "DateToStr",
          "GetSubString",
          "Length",
          "StringToUpper",
          "StringToLower",
          "StringTrim",
          "StringTemplate",
          "StringReplace",
          "StringToInt",
          "StringToReal",
          "IsNumeric",
          "StringFormat",
          "StringRegExIsMatch",
          "StringIndexOf",
          "StringStartsWith",
          "StringEndsWith",
          "StringInsert",
          "StringRemove",
          "Pos",
          "Str",
          "Val"}},
        {2,
         {"Delay", "AbsToTime", "TimeToAbs", "Time", "TimeUtcToLocal", "TimeLocalToUtc", "DateAdd", "DateStringAdd",
          "DateToString", "DateToAbs", "TimespanToString"}},
    };
    return groups;
}

}  // namespace

// Entries are appended in table order and the lookup only decides what goes into each, so adding
// an implementation does not move anything.
SystemCallLib::SystemCallLib() {
    auto const& implemented = implementedSystemCalls();
    for (auto const& group : tableOrder()) {
        for (auto const name : group.names) {
            // Matches the exact spelling. A name that differs in a single letter from the one in
            // the map is not found and falls back to notImplemented.
            auto const found = implemented.find(name);
            // "ChangePicture" counts as implemented, but its work needs the
            // rest of the process: the system functions object puts it in.
            bool const isImplemented = found != implemented.end() || name == "ChangePicture";
            // Flag and function are chosen separately. "Sqrt" gets true and its own function,
            // "SetTime" gets false and notImplemented, and "ChangePicture" gets true together with
            // notImplemented, until its function is replaced. The name is copied into a string
            // owned by the entry.
            libraryEntries.push_back({std::string(name), isImplemented,
                                      found != implemented.end() ? SystemCallFunction(found->second)
                                                                 : SystemCallFunction(&SystemCallLib::notImplemented),
                                      group.number});
        }
    }
}

}  // namespace OstrelIot::Scripter::SystemCalls
