#include "ingest/destination/sync_names.hpp"

namespace tarvo_ingest::destination::sync {

std::string_view decoding_name(SyncRecord record) {
  switch (record) {
    case SyncRecord::SyncSettings:
      return "struct SyncSettings";
    case SyncRecord::SyncTarget:
      return "struct SyncTarget";
    case SyncRecord::MappedValue:
      return "struct MappedValue";
    case SyncRecord::NullPolicy:
      return "adjacently tagged enum NullPolicy";
    case SyncRecord::Cast:
      return "struct variant UserTransform::Cast";
    case SyncRecord::DateFormat:
      return "struct variant UserTransform::DateFormat";
    case SyncRecord::Split:
      return "struct variant UserTransform::Split";
    case SyncRecord::Join:
      return "struct variant UserTransform::Join";
    case SyncRecord::DefaultIfNull:
      return "struct variant UserTransform::DefaultIfNull";
    case SyncRecord::MapValues:
      return "struct variant UserTransform::MapValues";
    case SyncRecord::Drift:
      return "struct Drift";
  }
  return "";
}

}  // namespace tarvo_ingest::destination::sync
