#include "engine/main/cli.hpp"
#include "ingest/memory/heap_policy.hpp"

int main(int argc, char** argv) {
  tarvo_ingest::memory::set_heap_policy();
  return tarvo_engine::cli_main(argc, argv);
}
