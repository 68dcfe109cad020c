# Writes the source revision of the tree into OUTPUT, touching the file only
# when the revision changed (so a build without a new commit compiles nothing).
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${revision}" length)
if(NOT length EQUAL 40)
  set(revision "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUTPUT}.new"
  "#include \"ostrel/system-state/SourceRevision.hpp\"\n\nnamespace OstrelIot::SystemService {\n\nchar const* const SOURCE_REVISION = \"${revision}\";\n\n}  // namespace OstrelIot::SystemService\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
