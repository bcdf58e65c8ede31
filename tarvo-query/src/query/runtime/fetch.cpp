#include "query/runtime/fetch.hpp"

#include <limits>

#include <fmt/format.h>

#include "query/execute/values.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_query::runtime {

namespace {

using duck::Type;
using error::QueryError;

// What one interned key or label costs besides its bytes: the node, the
// string and the bucket of a hash map.
constexpr std::uint64_t kEntryOverhead = 64;

bool is_small_integer(Type t) {
  switch (t) {
    case Type::TinyInt:
    case Type::SmallInt:
    case Type::Integer:
    case Type::BigInt:
    case Type::UTinyInt:
    case Type::USmallInt:
    case Type::UInteger:
      return true;
    default:
      return false;
  }
}

// Grows `v` by one element, counting each new block of capacity.
template <class T>
std::expected<void, QueryError> room_for_one(std::vector<T>& v, execute::MemoryBudget& budget) {
  if (v.size() < v.capacity()) return {};
  const std::size_t grown = std::max<std::size_t>(v.capacity() * 2, 4096);
  if (auto r = budget.take((grown - v.capacity()) * sizeof(T)); !r) return r;
  v.reserve(grown);
  return {};
}

std::expected<std::int64_t, QueryError> read_int64(const duck::Vector& column, std::size_t row, std::size_t index) {
  if (!column.is_null(row)) {
    if (is_small_integer(column.type())) return column.int64(row);
    if (column.type() == Type::UBigInt && column.uint64(row) <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(column.uint64(row));
  }
  return std::unexpected(QueryError::execution(
      fmt::format("Column {} holds {}, which does not read as a 64-bit integer", index, column.diagnostic(row))));
}

std::expected<std::uint32_t, QueryError> read_uint32(const duck::Vector& column, std::size_t row, std::size_t index) {
  auto v = read_int64(column, row, index);
  if (v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*v);
  return std::unexpected(QueryError::execution(fmt::format(
      "Column {} holds {}, which does not read as an unsigned 32-bit integer", index, column.diagnostic(row))));
}

// Reads every chunk of the stream with `each(rows in the chunk)`; the first
// error ends it.
template <class Each>
std::expected<void, QueryError> for_each_chunk(duck::Stream& stream, std::size_t columns, Each&& each) {
  if (stream.column_count() < columns) {
    return std::unexpected(QueryError::execution(
        fmt::format("The statement returns {} columns where {} are read", stream.column_count(), columns)));
  }
  while (true) {
    auto more = stream.next();
    if (!more) return std::unexpected(plan_failure(more.error()));
    if (!*more) return {};
    if (auto ok = each(stream.rows()); !ok) return ok;
  }
}

// Reads every row of the stream with `each(chunk row)`; the first error ends it.
template <class Each>
std::expected<void, QueryError> for_each_row(duck::Stream& stream, std::size_t columns, Each&& each) {
  return for_each_chunk(stream, columns, [&](std::size_t rows) -> std::expected<void, QueryError> {
    for (std::size_t r = 0; r < rows; ++r)
      if (auto ok = each(r); !ok) return ok;
    return {};
  });
}

}  // namespace

std::expected<std::int64_t, QueryError> KeyInterner::intern(std::string_view key) {
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  if (auto r = budget_.take(key.size() + kEntryOverhead); !r) return std::unexpected(r.error());
  const auto id = static_cast<std::int64_t>(ids_.size());
  ids_.emplace(std::string(key), id);
  return id;
}

QueryError plan_failure(const errs::Error& failure) {
  auto classified = execute::classified(failure);
  if (classified.kind() == QueryError::Kind::Timeout) return classified;
  return QueryError::execution(failure.message());
}

std::expected<std::int64_t, QueryError> read_entity_key(const duck::Vector& column, std::size_t row,
                                                        KeyInterner& interner) {
  if (!column.is_null(row)) {
    if (is_small_integer(column.type())) return column.int64(row);
    if (column.type() == Type::UBigInt) {
      const std::uint64_t v = column.uint64(row);
      if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(QueryError::execution(fmt::format("Entity key {} overflows i64", v)));
      return static_cast<std::int64_t>(v);
    }
    if (column.type() == Type::Varchar) return interner.intern(column.bytes(row));
  }
  return std::unexpected(QueryError::execution(fmt::format("Unsupported entity key type: {}", column.diagnostic(row))));
}

std::expected<kernels::CohortBucket, QueryError> read_cohort_bucket(const duck::Vector& column, std::size_t row) {
  if (!column.is_null(row)) {
    if (is_small_integer(column.type())) return kernels::CohortBucket(column.int64(row));
    if (column.type() == Type::Varchar) return kernels::CohortBucket(text::utf8_lossy(column.bytes(row)));
    if (column.type() == Type::Date) return kernels::CohortBucket(execute::date_text(column.days(row)));
  }
  return std::unexpected(
      QueryError::execution(fmt::format("Unsupported cohort bucket type: {}", column.diagnostic(row))));
}

std::expected<kernels::Table, QueryError> fetch_row_maps(duck::Stream& stream) {
  const auto& names = stream.columns();
  std::vector<bool> seen_text(names.size(), false), seen_date(names.size(), false);
  kernels::Table t;
  auto read = for_each_row(stream, 0, [&](std::size_t r) -> std::expected<void, QueryError> {
    result::Row row;
    row.reserve(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
      const duck::Vector& v = stream.column(c);
      if (!v.is_null(r)) {
        if (v.type() == Type::Varchar) seen_text[c] = true;
        if (v.type() == Type::Date) seen_date[c] = true;
      }
      row.set(names[c], execute::result_value(v, r));
    }
    t.rows.push_back(std::move(row));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  for (std::size_t c = 0; c < names.size(); ++c) {
    const auto type = seen_text[c]   ? result::ColumnDataType::String
                      : seen_date[c] ? result::ColumnDataType::Date
                                     : result::ColumnDataType::Number;
    result::QueryResultColumn column;
    column.key = names[c];
    column.label = names[c];
    column.role = result::ColumnRole::Dimension;
    column.data_type = type;
    t.columns.push_back(std::move(column));
  }
  return t;
}

std::expected<FunnelEvents, QueryError> fetch_funnel_events(duck::Stream& stream, bool has_constant, bool has_breakdown,
                                                            execute::MemoryBudget& budget) {
  FunnelEvents out;
  KeyInterner entities(budget), constants(budget);
  std::unordered_map<std::string, std::int32_t> label_index;
  const std::size_t breakdown_column = has_constant ? 4 : 3;
  const std::size_t columns = 3 + (has_constant ? 1 : 0) + (has_breakdown ? 1 : 0);
  auto one_row = [&](std::size_t r) -> std::expected<void, QueryError> {
    kernels::FunnelEventRow e;
    auto entity = read_entity_key(stream.column(0), r, entities);
    if (!entity) return std::unexpected(entity.error());
    e.entity_key = *entity;
    auto time = read_int64(stream.column(1), r, 1);
    if (!time) return std::unexpected(time.error());
    e.time_ms = *time;
    auto mask = read_uint32(stream.column(2), r, 2);
    if (!mask) return std::unexpected(mask.error());
    e.step_mask = *mask;
    if (has_constant) {
      auto constant = read_entity_key(stream.column(3), r, constants);
      if (!constant) return std::unexpected(constant.error());
      e.constant_key = *constant;
    }
    if (has_breakdown) {
      const duck::Vector& v = stream.column(breakdown_column);
      std::string label = v.is_null(r)                ? std::string("(none)")
                          : v.type() == Type::Varchar ? text::utf8_lossy(v.bytes(r))
                                                      : result::compact_json(execute::result_value(v, r));
      auto it = label_index.find(label);
      if (it == label_index.end()) {
        if (auto ok = budget.take(label.size() + kEntryOverhead); !ok) return ok;
        out.labels.push_back(label);
        it = label_index.emplace(std::move(label), static_cast<std::int32_t>(out.labels.size())).first;
      }
      e.breakdown_index = it->second;
    }
    if (auto ok = room_for_one(out.events, budget); !ok) return ok;
    out.events.push_back(e);
    return {};
  };
  auto read = for_each_chunk(stream, columns, [&](std::size_t rows) -> std::expected<void, QueryError> {
    // BIGINT keys and times and UINTEGER or INTEGER masks without a NULL (an
    // INTEGER one without a negative), nothing held constant or broken down:
    // every cell reads as itself, so the chunk is read a column array at a
    // time, as the rows below would read it.
    if (!has_constant && !has_breakdown) {
      const duck::Vector& key = stream.column(0);
      const duck::Vector& time = stream.column(1);
      const duck::Vector& mask = stream.column(2);
      const std::int64_t* keys = key.bigints();
      const std::int64_t* times = time.bigints();
      const std::uint32_t* unsigned_masks = mask.uintegers();
      const std::int32_t* signed_masks = mask.integers();
      bool whole = keys && times && (unsigned_masks || signed_masks) && key.no_nulls(rows) && time.no_nulls(rows) &&
                   mask.no_nulls(rows);
      if (whole && signed_masks) {
        for (std::size_t r = 0; r < rows && whole; ++r) whole = signed_masks[r] >= 0;
      }
      if (whole) {
        for (std::size_t r = 0; r < rows; ++r) {
          if (auto ok = room_for_one(out.events, budget); !ok) return ok;
          const auto m = unsigned_masks ? unsigned_masks[r] : static_cast<std::uint32_t>(signed_masks[r]);
          out.events.push_back(kernels::FunnelEventRow{keys[r], 0, times[r], m, 0});
        }
        return {};
      }
    }
    for (std::size_t r = 0; r < rows; ++r)
      if (auto ok = one_row(r); !ok) return ok;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<CohortPeople, QueryError> fetch_cohort_people(duck::Stream& stream, KeyInterner& interner,
                                                            execute::MemoryBudget& budget) {
  CohortPeople people;
  auto read = for_each_row(stream, 2, [&](std::size_t r) -> std::expected<void, QueryError> {
    // A row without a key names nobody, and one without a cohort puts its
    // person in none: neither can be counted, as a join would not count them.
    if (stream.column(0).is_null(r) || stream.column(1).is_null(r)) return {};
    auto person = read_entity_key(stream.column(0), r, interner);
    if (!person) return std::unexpected(person.error());
    auto bucket = read_cohort_bucket(stream.column(1), r);
    if (!bucket) return std::unexpected(bucket.error());
    auto [it, inserted] = people.try_emplace(*person, *bucket);
    if (inserted) {
      const auto* text = std::get_if<std::string>(&*bucket);
      if (auto ok = budget.take(kEntryOverhead + (text ? text->size() : 0)); !ok) return ok;
    } else if (kernels::bucket_less(*bucket, it->second)) {
      // The person's cohort is their first: keep the lowest bucket.
      it->second = std::move(*bucket);
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return people;
}

std::expected<CohortPairs, QueryError> fetch_cohort_activity(duck::Stream& stream, KeyInterner& interner,
                                                             execute::MemoryBudget& budget) {
  CohortPairs pairs;
  auto read = for_each_row(stream, 2, [&](std::size_t r) -> std::expected<void, QueryError> {
    // An event without a time is active in no bucket.
    if (stream.column(0).is_null(r) || stream.column(1).is_null(r)) return {};
    auto bucket = read_cohort_bucket(stream.column(0), r);
    if (!bucket) return std::unexpected(bucket.error());
    auto person = read_entity_key(stream.column(1), r, interner);
    if (!person) return std::unexpected(person.error());
    if (auto ok = room_for_one(pairs, budget); !ok) return ok;
    if (const auto* text = std::get_if<std::string>(&*bucket); text && text->size() > 15) {
      if (auto ok = budget.take(text->size()); !ok) return ok;
    }
    pairs.emplace_back(std::move(*bucket), *person);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return pairs;
}

std::expected<std::vector<kernels::RetentionEventRow>, QueryError> fetch_retention_rows(duck::Stream& stream,
                                                                                        execute::MemoryBudget& budget) {
  std::vector<kernels::RetentionEventRow> rows;
  KeyInterner people(budget);
  auto read = for_each_row(stream, 3, [&](std::size_t r) -> std::expected<void, QueryError> {
    kernels::RetentionEventRow e;
    auto person = read_entity_key(stream.column(0), r, people);
    if (!person) return std::unexpected(person.error());
    e.entity_key = *person;
    auto bucket = read_int64(stream.column(1), r, 1);
    if (!bucket) return std::unexpected(bucket.error());
    if (*bucket < std::numeric_limits<std::int32_t>::min() || *bucket > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(QueryError::execution(fmt::format("Bucket index {} is out of range", *bucket)));
    e.bucket_index = static_cast<std::int32_t>(*bucket);
    auto mask = read_uint32(stream.column(2), r, 2);
    if (!mask) return std::unexpected(mask.error());
    if (*mask > 255) return std::unexpected(QueryError::execution(fmt::format("Role mask {} is out of range", *mask)));
    e.role_mask = static_cast<std::uint8_t>(*mask);
    if (auto ok = room_for_one(rows, budget); !ok) return ok;
    rows.push_back(e);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return rows;
}

std::expected<AttributionRows, QueryError> fetch_attribution_rows(duck::Stream& stream, execute::MemoryBudget& budget) {
  AttributionRows out;
  KeyInterner people(budget);
  std::unordered_map<std::string, std::int32_t> channel_index;
  auto read = for_each_row(stream, 5, [&](std::size_t r) -> std::expected<void, QueryError> {
    kernels::AttributionEventRow e;
    auto person = read_entity_key(stream.column(0), r, people);
    if (!person) return std::unexpected(person.error());
    e.entity_key = *person;
    auto time = read_int64(stream.column(1), r, 1);
    if (!time) return std::unexpected(time.error());
    e.time_us = *time;
    const duck::Vector& conversion = stream.column(2);
    if (conversion.type() != Type::Boolean) {
      return std::unexpected(QueryError::execution(
          fmt::format("Column 2 holds {}, which does not read as a boolean", conversion.diagnostic(r))));
    }
    // An event without a name compares as NULL with the conversion event: it
    // is no conversion, and a touch when it names a channel.
    e.is_conversion = !conversion.is_null(r) && conversion.boolean(r);
    const result::Value value = execute::result_value(stream.column(3), r);
    if (!value.is_null() && !value.number()) {
      return std::unexpected(QueryError::execution(
          fmt::format("Column 3 holds {}, which does not read as a number", stream.column(3).diagnostic(r))));
    }
    e.conversion_value = value.number().value_or(0.0);
    const duck::Vector& channel = stream.column(4);
    if (!channel.is_null(r)) {
      std::string label = channel.type() == Type::Varchar ? text::utf8_lossy(channel.bytes(r))
                                                          : result::compact_json(execute::result_value(channel, r));
      if (!text::trim_unicode(label).empty()) {
        auto it = channel_index.find(label);
        if (it == channel_index.end()) {
          if (auto ok = budget.take(label.size() + kEntryOverhead); !ok) return ok;
          out.channels.push_back(label);
          it = channel_index.emplace(std::move(label), static_cast<std::int32_t>(out.channels.size())).first;
        }
        e.channel_index = it->second;
      }
    }
    if (auto ok = room_for_one(out.rows, budget); !ok) return ok;
    out.rows.push_back(e);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace tarvo_query::runtime
