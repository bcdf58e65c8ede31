// errs/error.hpp: an error value with a chain of causes.
//
//   errs::Error e = errs::Error("disk full");
//   errs::Error outer = std::move(e).context(fmt::format("creating {}", path));
//   outer.chain();    // "creating /x: disk full"
//   outer.report();   // "Error: creating /x\n\nCaused by:\n    disk full\n"
//
// Each link of the chain is a message, optionally with a typed payload so a
// caller can recognise a particular error anywhere in the chain
// (`find<AlreadyServed>()`). Links are kept outermost first. An Error is a
// value: copying it copies the chain (payloads are shared, immutable).
#pragma once
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace errs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // An error whose link carries a payload; `message` is its display text.
  template <typename T>
  static Error with(T payload, std::string message) {
    Error e(std::move(message));
    e.links_.front().payload = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // Wraps this error under a new outermost message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message.
  const std::string& message() const;
  // The causes, outermost first (everything below the outermost message).
  std::vector<std::string> causes() const;
  // Every message, outermost first, joined by `sep` (": " for log lines).
  std::string chain(std::string_view sep = ": ") const;
  // "Error: " + message, then "\n\nCaused by:" and the causes, one per line,
  // indented by four blanks (numbered "0: ", "1: " … when more than one).
  std::string report() const;

  // The first payload of type T anywhere in the chain, or nullptr.
  template <typename T>
  const T* find() const {
    for (const auto& l : links_) {
      if (l.payload) {
        if (const T* p = std::any_cast<T>(l.payload.get())) return p;
      }
    }
    return nullptr;
  }

  // Adds a cause below the innermost link (used when converting an error of
  // another library into a chain).
  Error& caused_by(const Error& inner);

 private:
  struct Link {
    std::string message;
    std::shared_ptr<const std::any> payload;
  };
  std::vector<Link> links_;  // outermost first
};

}  // namespace errs
