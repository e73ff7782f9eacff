# replica_diff: the module, which its tests load, and the program, built from
# the same source with its entry point switched on.
qv_library(quarn_vorare_replica_diff
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replica_diff.cpp
  LINKS quarn_vorare_replica_compare_utils quarn_vorare_platform fmt::fmt)

add_executable(replica_diff ${CMAKE_CURRENT_LIST_DIR}/replica_diff.cpp)
target_compile_definitions(replica_diff PRIVATE QV_REPLICA_DIFF_PROGRAM)
target_include_directories(replica_diff PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(replica_diff PRIVATE quarn_vorare_replica_compare_utils quarn_vorare_platform fmt::fmt)
