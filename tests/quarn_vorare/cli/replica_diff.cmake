qv_test(test_replica_diff SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_replica_diff.cpp LINKS quarn_vorare_replica_diff)
# The end-to-end cases start the built program.
add_dependencies(test_replica_diff replica_diff)
