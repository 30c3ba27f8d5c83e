// korvane: the command line program.
#include <korvane/cli/commands.hpp>

int main(int argc, char** argv) { return korvane::cli::cli_main(argc, argv); }
