// Fuzz target: a connector manifest read and checked as a workspace
// connector is loaded (Manifest::parse, then every check), then the parts
// the engine builds from a loaded one: its setup fields with their defaults
// rendered, its streams and its summary.
#include "fuzz/target.hpp"

#include <string_view>

#include "ingest/catalog/connector.hpp"

void fuzz::run_one(std::string_view input) {
  auto connector = tarvo_ingest::catalog::Connector::load_inferring(input, {});
  if (!connector) {
    volatile std::size_t length = connector.error().text().size();
    (void)length;
    return;
  }
  volatile std::size_t parts = connector->fields().size() + connector->streams().size();
  auto info = connector->info();
  (void)info;
  (void)parts;
}
