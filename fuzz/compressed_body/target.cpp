// Fuzz target: an answer body a provider sent gzip- or deflate-coded,
// through the client's decoder. The input's first byte picks the coding and
// how the body is cut into the pieces curl hands on; the rest is the body.
// Read in pieces or whole, a gzip body decodes to the same bytes with the
// same word on whether it ended; and the rest, packed by zlib in either
// wrapper (and raw, as deflate), decodes whole to itself.
#include "fuzz/target.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "ingest/http/inflate.hpp"

namespace {

namespace http = tarvo_ingest::http;

struct Read {
  http::Fed fed = http::Fed::Taken;
  bool whole = false;
  std::string out;
};

Read read(std::string_view body, bool deflate, std::size_t piece) {
  Read r;
  http::Inflater z(deflate);
  for (std::size_t at = 0; at < body.size() && r.fed == http::Fed::Taken; at += piece) {
    const auto part = body.substr(at, piece);
    r.fed = z.feed(part.data(), part.size(), [&](const char* p, std::size_t n) {
      r.out.append(p, n);
      // A body decoding to more than this is a bomb, not an answer.
      return r.out.size() <= (std::size_t{16} << 20);
    });
  }
  r.whole = z.whole();
  return r;
}

// The bytes packed by zlib: window bits 15 (zlib's wrapper), 31 (gzip's) or
// -15 (raw deflate).
std::string packed(std::string_view bytes, int window_bits) {
  z_stream s{};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&s, bytes.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (input.empty()) return;
  const auto pick = static_cast<unsigned char>(input[0]);
  const bool deflate = (pick & 1) != 0;
  const std::size_t piece = std::size_t{1} + (pick >> 1);
  const std::string_view body = input.substr(1);

  const Read whole = read(body, deflate, body.size() + 1);
  const Read pieces = read(body, deflate, piece);
  // A raw deflate body is told from a zlib-wrapped one by its first
  // piece's failure, so only gzip is held to one reading however it is cut.
  if (!deflate && whole.fed != http::Fed::Stopped && pieces.fed != http::Fed::Stopped) {
    if (whole.fed != pieces.fed) std::abort();
    if (whole.fed == http::Fed::Taken && (whole.whole != pieces.whole || whole.out != pieces.out)) std::abort();
  }
  if (body.size() > (std::size_t{1} << 16)) return;
  for (int bits : {15, 31, -15}) {
    if (bits == -15 && !deflate) continue;
    const std::string coded = packed(body, bits);
    const Read back = read(coded, deflate, piece);
    if (back.fed != http::Fed::Taken || !back.whole || back.out != body) std::abort();
    // Cut short inside its stream, it is never whole.
    if (coded.size() > 1) {
      const Read cut = read(std::string_view(coded).substr(0, coded.size() - 1), deflate, piece);
      if (cut.fed == http::Fed::Taken && cut.whole) std::abort();
    }
  }
}
