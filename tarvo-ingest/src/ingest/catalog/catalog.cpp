#include "ingest/catalog/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ingest/catalog/builtin_names.hpp"
#include "ingest/schema/embedded_texts.hpp"

namespace tarvo_ingest::catalog {

std::span<const BuiltinText> builtin_connectors() {
  // The embedded texts come sorted by folder name; the list takes the
  // order of kBuiltinNames, and a name without a text is not shipped yet.
  static const std::vector<BuiltinText> table = [] {
    std::vector<BuiltinText> out;
    auto texts = schema::embedded_connector_texts();
    for (auto name : kBuiltinNames) {
      auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.name == name; });
      if (it != texts.end()) out.push_back({name, it->text});
    }
    return out;
  }();
  return table;
}

Catalog::Catalog(std::span<const BuiltinText> builtins, SchemaSink sink)
    : builtins_(builtins), sink_(std::move(sink)) {}

void Catalog::build() {
  std::optional<ConnectorList> drafts;
  {
    std::lock_guard lock(pending_mutex_);
    drafts.swap(pending_);
    taken_ = true;
  }
  if (drafts) {
    list_.emplace(std::move(*drafts));
  } else {
    ConnectorList list;
    list.reserve(builtins_.size());
    for (const auto& b : builtins_) {
      auto loaded = Connector::load_inferring(b.text, {});
      if (!loaded) {
        // A built-in that does not load is a fault of the engine itself.
        list_.emplace(std::unexpected(
            errs::Error(fmt::format("bundled connector {} is invalid:\n{}", b.name, loaded.error().text()))));
        built_.store(true);
        return;
      }
      loaded->builtin = true;
      list.push_back(std::make_shared<const Connector>(std::move(*loaded)));
    }
    list_.emplace(std::move(list));
  }
  built_.store(true);
}

const std::expected<ConnectorList, errs::Error>& Catalog::bundled() {
  std::call_once(once_, [this] { build(); });
  ready_.store(true, std::memory_order_release);
  return *list_;
}

std::shared_ptr<const Connector> Catalog::find(std::string_view name) {
  const auto& list = bundled();
  if (!list) return nullptr;
  for (const auto& c : *list) {
    if (c->manifest.connector == name) return c;
  }
  return nullptr;
}

Catalog& process_catalog() {
  static Catalog catalog(builtin_connectors());
  return catalog;
}

const std::expected<ConnectorList, errs::Error>& bundled() { return process_catalog().bundled(); }

std::shared_ptr<const Connector> find(std::string_view name) { return process_catalog().find(name); }

bool bundled_ready() { return process_catalog().ready(); }

std::expected<void, error::IngestError> WorkspaceCatalog::upsert(Connector connector,
                                                                 const schema::SchemaTexts& schemas) {
  const auto& name = connector.manifest.connector;
  if (is_builtin(name)) {
    return std::unexpected(
        error::IngestError{error::ErrorKind::Config,
                           fmt::format("Workspace connector id '{}' conflicts with a built-in connector.", name)});
  }
  // The registry refuses a built-in table's key, so a workspace connector
  // cannot change the tables of a built-in connector.
  if (auto put = schema::workspace_schemas().put(schemas); !put) {
    return std::unexpected(error::IngestError{error::ErrorKind::Config, put.error().message()});
  }
  auto key = name;
  connectors_.insert_or_assign(std::move(key), std::make_shared<const Connector>(std::move(connector)));
  return {};
}

std::vector<std::shared_ptr<const Connector>> WorkspaceCatalog::workspace_connectors() const {
  std::vector<std::shared_ptr<const Connector>> out;
  out.reserve(connectors_.size());
  for (const auto& [name, c] : connectors_) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->manifest.connector < b->manifest.connector; });
  return out;
}

}  // namespace tarvo_ingest::catalog
