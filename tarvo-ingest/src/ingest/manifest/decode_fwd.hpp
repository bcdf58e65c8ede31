// ingest/manifest/decode_fwd.hpp: what the manifest headers name of the decoding
// layer, without pulling in its templates.
//
// A manifest type declares its reading next to itself, found by decode's
// field tables through argument-dependent lookup:
//
//   const decode::Enum<Method>& decode_shape(decode::Tag<Method>);
//   const KindShape<AuthSpec>& decode_shape(decode::Tag<AuthSpec>);
//
// `KindShape` is the reading of a kind that no table form fits (a kind chosen
// by its `type` tag): decode calls its `decode` like a table's.
#pragma once

namespace decode {
template <class T>
struct Tag;
template <class T>
class Struct;
template <class E>
class Enum;
template <class T>
class Untagged;
class Context;
struct Node;
}  // namespace decode

namespace tarvo_ingest::manifest {

template <class T>
class KindShape {
 public:
  using Fn = bool (*)(decode::Context&, const decode::Node&, T&);
  explicit constexpr KindShape(Fn fn) : fn_(fn) {}
  bool decode(decode::Context& c, const decode::Node& n, T& out) const { return fn_(c, n, out); }

 private:
  Fn fn_;
};

}  // namespace tarvo_ingest::manifest
