# The one-meter sync job, and the fleet sync run as a library (which its tests
# load) and as the program, built from the same source with its entry point on.
qv_library(quarn_vorare_metric_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metric_sync.cpp
  LINKS quarn_vorare_jobs_util quarn_vorare_poller_base quarn_vorare_api_prepay quarn_vorare_supabase
        quarn_vorare_platform ${CMAKE_DL_LIBS})

# The poller plug-ins are found in the library folder at run time; build them
# with the job that loads them.
add_dependencies(quarn_vorare_metric_sync quarn_vorare_poll_firmware_version quarn_vorare_poll_daylight_savings
                 quarn_vorare_poll_future_tariffs quarn_vorare_poll_signal_quality)

qv_library(quarn_vorare_fleet_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_sync.cpp
  LINKS quarn_vorare_metric_sync quarn_vorare_supabase quarn_vorare_platform)

add_executable(fleet_sync ${CMAKE_CURRENT_LIST_DIR}/fleet_sync.cpp)
target_compile_definitions(fleet_sync PRIVATE QV_FLEET_SYNC_PROGRAM)
target_link_libraries(fleet_sync PRIVATE quarn_vorare_metric_sync quarn_vorare_cli_grammar quarn_vorare_supabase
                      quarn_vorare_platform)
