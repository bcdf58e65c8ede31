// A program whose static value, holding nested lists, is freed at exit after
// the main thread's thread-local objects are destroyed. Freed blocks are
// kept poisoned instead of returned, and a handler that runs after every
// static destructor checks that nothing wrote into them: it exits with 3
// when something did, 0 otherwise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "jinja/value.hpp"

namespace {

constexpr unsigned char kPoison = 0xDD;
struct Block {
  Block* next;
  std::size_t size;
};
Block* g_freed = nullptr;

void check_freed() {
  for (Block* b = g_freed; b; b = b->next) {
    auto* p = reinterpret_cast<unsigned char*>(b + 1);
    for (std::size_t i = 0; i < b->size; ++i)
      if (p[i] != kPoison) _exit(3);
  }
  _exit(0);
}

jinja::Value nested() { return jinja::Value::list({jinja::Value::list({jinja::Value::list({"leaf"}), "x"}), "y"}); }

}  // namespace

void* operator new(std::size_t n) {
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + (n ? n : 1)));
  if (!b) throw std::bad_alloc();
  b->next = nullptr;
  b->size = n;
  return b + 1;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  Block* b = static_cast<Block*>(p) - 1;
  std::memset(b + 1, kPoison, b->size);
  b->next = g_freed;
  g_freed = b;
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  // Registered first, so it runs after every static destructor.
  std::atexit(check_freed);
  // Freeing nested lists once makes the thread's queue of pending frees
  // hold memory before exit.
  { jinja::Value warm = nested(); }
  static jinja::Value kept = nested();
  return kept.is_list() ? 0 : 1;
}
