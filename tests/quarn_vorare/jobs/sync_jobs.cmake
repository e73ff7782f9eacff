qv_test(test_fleet_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fleet_sync.cpp
  LINKS qv_database_stack qv_fake_mediator)
add_dependencies(test_fleet_sync fleet_sync)
qv_test(test_metric_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_metric_sync.cpp
  LINKS quarn_vorare_metric_sync quarn_vorare_fleet_sync qv_database_stack qv_fake_mediator)
qv_test(test_fleet_sync_faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fleet_sync_faults.cpp
  LINKS qv_database_stack qv_fake_mediator)
add_dependencies(test_fleet_sync_faults fleet_sync)
qv_test(test_fleet_sync_hosted
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fleet_sync_hosted.cpp
  LINKS qv_database_stack qv_fake_mediator)
add_dependencies(test_fleet_sync_hosted fleet_sync)
