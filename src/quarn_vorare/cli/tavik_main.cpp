/*
 * Process entry point that forwards argc and argv to tavik_main.
 */
#include "quarn_vorare/cli/tavik.hpp"

int main(int argc, char* argv[]) { return quarn_vorare::cli::tavik_main(argc, argv); }
