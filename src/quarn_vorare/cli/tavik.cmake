# The operator tool: its module as a library (for tests) and the program.
qv_library(quarn_vorare_tavik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavik.cpp
  LINKS quarn_vorare_tavik_args quarn_vorare_config quarn_vorare_console quarn_vorare_mediator_client_exception
        quarn_vorare_platform ${CMAKE_DL_LIBS})
target_compile_definitions(quarn_vorare_tavik PRIVATE QV_VERSION="${PROJECT_VERSION}")

add_executable(tavik ${CMAKE_CURRENT_LIST_DIR}/tavik_main.cpp)
target_link_libraries(tavik PRIVATE quarn_vorare_tavik)
# The meter API libraries are loaded at run time, not linked: building the
# program builds them too.
add_dependencies(tavik quarn_vorare_api_management)
