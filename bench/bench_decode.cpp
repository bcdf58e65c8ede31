// Decoding and writing speed of request-sized JSON bodies.
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"
#include "decode/query.hpp"

namespace bench_shapes {

struct Item {
  std::string name;
  std::int64_t count = 0;
  double share = 0;
  bool done = false;
};

const decode::Struct<Item>& decode_shape(decode::Tag<Item>) {
  static const auto s = decode::Struct<Item>("Item")
                            .required("name", &Item::name)
                            .required("count", &Item::count)
                            .required("share", &Item::share)
                            .defaulted("done", &Item::done);
  return s;
}

struct Body {
  std::string title;
  std::optional<std::string> note;
  std::vector<Item> items;
};

const decode::Struct<Body>& decode_shape(decode::Tag<Body>) {
  static const auto s = decode::Struct<Body>("Body")
                            .required("title", &Body::title)
                            .optional("note", &Body::note)
                            .required("items", &Body::items);
  return s;
}

struct Query {
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

const decode::Struct<Query>& decode_shape(decode::Tag<Query>) {
  static const auto s = decode::Struct<Query>("Query")
                            .optional("search", &Query::search)
                            .optional("limit", &Query::limit)
                            .optional("offset", &Query::offset);
  return s;
}

}  // namespace bench_shapes

namespace {

std::string body_text(int items) {
  decode::JsonWriter w;
  w.begin_object().member("title", "weekly review").member("note", "caf\xc3\xa9 \"notes\"");
  w.key("items").begin_array();
  for (int i = 0; i < items; ++i) {
    w.begin_object()
        .member("name", "item-" + std::to_string(i))
        .member("count", i * 37)
        .member("share", i / 7.0)
        .member("done", i % 2 == 0)
        .end_object();
  }
  w.end_array().end_object();
  return w.take();
}

void BM_DecodeBody(benchmark::State& state) {
  std::string text = body_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = decode::from_json<bench_shapes::Body>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBody)->Arg(1)->Arg(100)->Arg(10000);

void BM_DecodeManyKeyedObject(benchmark::State& state) {
  decode::JsonWriter w;
  w.begin_object().member("event", "App Opened").key("properties").begin_object();
  for (int i = 0; i < state.range(0); ++i) {
    std::string key = "k";
    key += std::to_string(i);
    w.member(key, i);
  }
  w.end_object().end_object();
  std::string text = w.take();
  struct Event {
    std::string event;
    nlohmann::ordered_json properties;
  };
  static const auto shape =
      decode::Struct<Event>("Event").required("event", &Event::event).required("properties", &Event::properties);
  for (auto _ : state) {
    auto doc = decode::read_json_document(text);
    decode::Context c(decode::Dialect::Json);
    Event e;
    benchmark::DoNotOptimize(shape.decode(c, doc.root, e));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeManyKeyedObject)->Arg(100000);

void BM_DecodeQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto r = decode::from_query<bench_shapes::Query>("search=caf%C3%A9+bar&limit=50&offset=100");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeQuery);

void BM_WriteRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = body_text(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteRecords)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
