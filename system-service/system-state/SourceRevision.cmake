# Writes the source revision of the tree and its build stamp into OUTPUT,
# touching the file only when the revision changed (so a build without a new
# commit compiles nothing). The stamp is the revision's commit time in UTC,
# "YYYYMMDD.HHMM": the same for every build of one revision.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
set(ENV{TZ} "UTC")
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%cd --date=format-local:%Y%m%d.%H%M HEAD
  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE stampResult ERROR_QUIET)
if(NOT stampResult EQUAL 0 OR NOT stamp MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]\\.[0-9][0-9][0-9][0-9]$")
  set(stamp "00000000.0000")
endif()
if(NOT result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${revision}" length)
if(NOT length EQUAL 40)
  set(revision "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUTPUT}.new"
  "#include \"ostrel/system-state/SourceRevision.hpp\"\n\nnamespace OstrelIot::SystemService {\n\nchar const* const SOURCE_REVISION = \"${revision}\";\nchar const* const SOURCE_BUILD = \"${stamp}\";\n\n}  // namespace OstrelIot::SystemService\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
