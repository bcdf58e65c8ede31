#include "engine/main/cli.hpp"

int main(int argc, char** argv) { return tarvo_engine::cli_main(argc, argv); }
