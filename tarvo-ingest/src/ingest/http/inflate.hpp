#pragma once
// A gzip or deflate answer body decoded as it arrives, piece by piece, with
// word of whether the compressed stream came to its end: curl's own decoding
// hands a body cut inside its stream on as whole.
//
//   http::Inflater z(false);  // gzip (or either wrapper); true for deflate
//   auto fed = z.feed(data, len, [&](const char* part, std::size_t n) { out.append(part, n); return true; });
//   if (fed == http::Fed::Unreadable || !z.whole()) { ... the body is no whole answer ... }

#include <algorithm>
#include <cstddef>
#include <string>

#include <zlib.h>

namespace tarvo_ingest::http {

enum class Fed { Taken, Unreadable, Stopped };

// Decodes a gzip or deflate body as it arrives, and tells whether the
// compressed stream came to its end.
class Inflater {
 public:
  explicit Inflater(bool deflate) : deflate_(deflate) {
    // Either wrapper, as curl reads them: zlib's or gzip's.
    live_ = inflateInit2(&z_, 15 + 32) == Z_OK;
  }
  ~Inflater() {
    if (live_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Whether the stream ended where the body did (a body of no bytes has
  // nothing to end).
  bool whole() const { return !fed_ || ended_; }

  // Decodes one piece, handing each decoded part to `take` (false stops).
  template <class Take>
  Fed feed(const char* data, std::size_t len, Take&& take) {
    if (!live_) return Fed::Unreadable;
    if (len == 0) return Fed::Taken;
    fed_ = true;
    // Until a deflate body has decoded a byte, what came is kept: a body
    // without zlib's wrapper shows as one only at its first failure, which
    // may come in a later piece than its first bytes. That failure comes
    // within its first blocks; a body that has decoded nothing past
    // kHeldBound bytes is zlib's, and is kept no longer.
    if (again_ && z_.total_out == 0) {
      if (held_.size() < kHeldBound) {
        held_.append(data, len);
      } else {
        again_ = false;
        held_.clear();
        held_.shrink_to_fit();
      }
    }
    return decode(data, len, take);
  }

 private:
  template <class Take>
  Fed decode(const char* data, std::size_t len, Take& take) {
    auto* in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    for (std::size_t done = 0; done < len;) {
      const auto part = static_cast<uInt>(std::min<std::size_t>(len - done, 1u << 30));
      z_.next_in = in + done;
      z_.avail_in = part;
      while (z_.avail_in > 0) {
        if (ended_) {
          // A gzip body may hold members one after another; a deflate
          // stream has nothing after its end.
          if (deflate_ || inflateReset(&z_) != Z_OK) return Fed::Unreadable;
          ended_ = false;
        }
        char out[16384];
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = sizeof out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR && again_ && z_.total_out == 0) {
          // Some servers send deflate without its zlib wrapper: the body is
          // read again from its first byte as raw deflate.
          again_ = false;
          if (inflateReset2(&z_, -15) != Z_OK) return Fed::Unreadable;
          const std::string again = std::move(held_);
          held_.clear();
          return decode(again.data(), again.size(), take);
        }
        const std::size_t made = sizeof out - z_.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END) return Fed::Unreadable;
        if (made > 0) {
          held_.clear();
          held_.shrink_to_fit();
          if (!take(out, made)) return Fed::Stopped;
        }
        if (rc == Z_STREAM_END) ended_ = true;
      }
      done += part;
    }
    return Fed::Taken;
  }

  static constexpr std::size_t kHeldBound = std::size_t{64} << 10;
  std::string held_;
  z_stream z_{};
  bool deflate_;
  bool live_ = false;
  bool fed_ = false;
  bool ended_ = false;
  // A deflate body may still be read again from its first byte as raw
  // deflate.
  bool again_ = deflate_;
};

}  // namespace tarvo_ingest::http
