#include "engine/semantic_mappings/bodies.hpp"

#include "decode/merging_map.hpp"

namespace tarvo_engine::identity_graph {

const decode::Struct<NewMapping>& decode_shape(decode::Tag<NewMapping>) {
  static const auto shape = decode::Struct<NewMapping>("NewMapping", decode::Unknown::Refuse)
                                .required("column", &NewMapping::column)
                                .required("idSystem", &NewMapping::id_system);
  return shape;
}

}  // namespace tarvo_engine::identity_graph

namespace tarvo_engine::semantic_mappings {

const decode::Struct<SaveMapping>& decode_shape(decode::Tag<SaveMapping>) {
  static const auto shape =
      decode::Struct<SaveMapping>("SaveMapping", decode::Unknown::Refuse)
          .required("inputType", &SaveMapping::input_type)
          .optional("sourceId", &SaveMapping::source_id)
          .optional("modelId", &SaveMapping::model_id)
          .optional("tableSchema", &SaveMapping::table_schema)
          .optional("tableName", &SaveMapping::table_name)
          .optional("name", &SaveMapping::name)
          .required("dataType", &SaveMapping::data_type)
          .optional("aggregateKind", &SaveMapping::aggregate_kind)
          .custom("columnMapping", decode::Presence::Required, decode::merging(&SaveMapping::column_mapping))
          .optional("keySystem", &SaveMapping::key_system)
          .optional("userSystem", &SaveMapping::user_system)
          .defaulted("identity", &SaveMapping::identity)
          .optional("isActive", &SaveMapping::is_active)
          .short_array_form();
  return shape;
}

const decode::Struct<PatchMapping>& decode_shape(decode::Tag<PatchMapping>) {
  static const auto shape = decode::Struct<PatchMapping>("PatchMapping", decode::Unknown::Refuse)
                                .optional("isActive", &PatchMapping::is_active)
                                .optional("name", &PatchMapping::name)
                                .short_array_form();
  return shape;
}

}  // namespace tarvo_engine::semantic_mappings
