# tavik's command line: global options, command table, grouped help.
qv_library(quarn_vorare_tavik_args
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavik_args.cpp
  LINKS quarn_vorare_cli_grammar quarn_vorare_validation quarn_vorare_platform)
