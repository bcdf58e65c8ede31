// The coverage-guided mutation driver of `make fuzz`, linked with one target.
//
//   fuzz_yaml_reader --seconds 60 --seeds fuzz/yaml_reader/seeds
//       --regressions fuzz/yaml_reader/regressions --corpus build-fuzz/corpus/yaml_reader
//
// The code under test is built with g++'s -fsanitize-coverage=trace-pc (this
// file is not), ASan and UBSan. Every basic block calls
// __sanitizer_cov_trace_pc below, which counts the edge between the previous
// block and this one in a 64 KiB map, as AFL does. An input that reaches a
// new edge, or an edge a new number of times (in power-of-two buckets), joins
// the corpus.
//
// The work runs in a child process. The parent watches it: an input running
// past the time budget is killed and saved as "timeout-…", a child past the
// memory budget as "oom-…", and a child that dies any other way (a sanitizer
// report, a signal, an uncaught exception) as "crash-…", under the
// regressions folder, which `make test` replays. The parent then starts a
// new child until the time is up, and prints the figures at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fuzz/target.hpp"

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMapSize = 1 << 16;
unsigned char g_map[kMapSize];
std::atomic<bool> g_tracing{false};
std::uintptr_t g_prev = 0;

constexpr std::size_t kMaxLen = 1 << 16;

// What the child shares with the parent: its figures and the input it is
// running, so the parent can save that input whatever way the child dies.
struct Shared {
  std::atomic<int> running;             // 1 while an input runs
  std::atomic<std::uint64_t> sequence;  // counts inputs started
  std::atomic<std::int64_t> started_ns;
  std::atomic<int> kind;  // 0 crash, 1 oom (set by the child's memory hook)
  std::uint64_t execs;
  std::uint64_t corpus;
  std::uint64_t edges;
  std::int64_t slowest_ns;  // CPU time of the child while the slowest input ran
  std::int64_t slowest_wall_ns;
  std::uint64_t slowest_size;
  std::int64_t peak_input_bytes;
  std::size_t size;
  char input[kMaxLen];
  char slowest[kMaxLen];
};
Shared* g_shared = nullptr;

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_input_base{0};
std::atomic<std::int64_t> g_input_peak{0};
std::int64_t g_memory_budget = 0;

std::int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void on_malloc(const volatile void*, std::size_t size) {
  std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + size;
  if (!g_shared || !g_shared->running.load(std::memory_order_relaxed)) return;
  std::int64_t used = live - g_input_base.load(std::memory_order_relaxed);
  std::int64_t peak = g_input_peak.load(std::memory_order_relaxed);
  while (used > peak && !g_input_peak.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {}
  if (used > g_memory_budget) {
    g_shared->kind.store(1);
    static const char msg[] = "fuzz: the input went past the memory budget\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(71);
  }
}

void on_free(const volatile void* p) {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hash_name(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ull, g = 0x84222325cbf29ce4ull;
  for (unsigned char c : data) {
    h = (h ^ c) * 0x100000001b3ull;
    g = (g ^ c) * 0x100000001b3ull + (g >> 29);
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(g & 0xffffffffu));
  return buf;
}

void save(const fs::path& dir, std::string_view prefix, std::string_view data) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path p = dir / (std::string(prefix) + hash_name(data));
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::fprintf(stderr, "fuzz: saved %s (%zu bytes)\n", p.c_str(), data.size());
}

struct Options {
  double seconds = 60;
  double timeout = 5;
  std::int64_t memory_mb = 2048;
  fs::path seeds, regressions, corpus;
  std::uint64_t seed = 0;
};

// ---- the child: mutate, run, keep what finds new edges --------------------

class Fuzzer {
 public:
  explicit Fuzzer(const Options& o) : o_(o), rng_{o.seed} { virgin_.assign(kMapSize, 0xFF); }

  void run(Clock::time_point deadline) {
    load(deadline);
    while (Clock::now() < deadline) {
      std::string input = mutate();
      if (execute(input)) add(std::move(input), true);
    }
  }

 private:
  static unsigned char bucket(unsigned char n) {
    if (n == 0) return 0;
    if (n <= 3) return static_cast<unsigned char>(1u << (n - 1));  // 1, 2, 4
    if (n <= 7) return 8;
    if (n <= 15) return 16;
    if (n <= 31) return 32;
    if (n <= 127) return 64;
    return 128;
  }

  // Runs one input; true when it reached something new.
  bool execute(std::string_view input) {
    std::memset(g_map, 0, kMapSize);
    std::memcpy(g_shared->input, input.data(), input.size());
    g_shared->size = input.size();
    g_input_base.store(g_live.load());
    g_input_peak.store(0);
    std::int64_t start = now_ns();
    std::int64_t cpu_start = cpu_ns();
    g_shared->started_ns.store(start);
    g_shared->sequence.fetch_add(1);
    g_prev = 0;
    g_shared->running.store(1);
    g_tracing.store(true, std::memory_order_relaxed);
    fuzz::run_one(input);
    g_tracing.store(false, std::memory_order_relaxed);
    g_shared->running.store(0);
    std::int64_t took = cpu_ns() - cpu_start;
    ++g_shared->execs;
    if (took > g_shared->slowest_ns) {
      g_shared->slowest_ns = took;
      g_shared->slowest_wall_ns = now_ns() - start;
      g_shared->slowest_size = input.size();
      std::memcpy(g_shared->slowest, input.data(), input.size());
    }
    g_shared->peak_input_bytes = std::max(g_shared->peak_input_bytes, g_input_peak.load());
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (!g_map[i]) continue;
      unsigned char b = bucket(g_map[i]);
      if (virgin_[i] & b) {
        if (virgin_[i] == 0xFF) ++g_shared->edges;
        virgin_[i] &= static_cast<unsigned char>(~b);
        fresh = true;
      }
    }
    return fresh;
  }

  void add(std::string input, bool persist) {
    if (persist && !o_.corpus.empty()) {
      std::error_code ec;
      fs::create_directories(o_.corpus, ec);
      std::ofstream(o_.corpus / hash_name(input), std::ios::binary)
          .write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    learn(input);
    corpus_.push_back(std::move(input));
    g_shared->corpus = corpus_.size();
  }

  // Tokens for the dictionary: runs of name characters and runs of
  // punctuation, as they appear in the inputs that were kept.
  void learn(std::string_view s) {
    if (dict_.size() >= 4096) return;
    auto cls = [](unsigned char c) {
      if (std::isalnum(c) || c == '_' || c >= 0x80) return 1;
      if (std::isspace(c)) return 0;
      return 2;
    };
    std::size_t i = 0;
    while (i < s.size() && dict_.size() < 4096) {
      int k = cls(static_cast<unsigned char>(s[i]));
      std::size_t j = i + 1;
      while (j < s.size() && cls(static_cast<unsigned char>(s[j])) == k) ++j;
      if (k != 0 && j - i <= 32) dict_set_.insert(std::string(s.substr(i, j - i)));
      i = j;
    }
    if (dict_set_.size() != dict_.size()) dict_.assign(dict_set_.begin(), dict_set_.end());
  }

  void load(Clock::time_point deadline) {
    std::set<std::string> known;  // regressions already saved: their inputs are not run again
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o_.regressions, ec)) {
      std::string n = e.path().filename().string();
      auto dash = n.find('-');
      if (dash != std::string::npos) known.insert(n.substr(dash + 1));
    }
    std::vector<fs::path> files;
    for (const fs::path& dir : {o_.seeds, o_.corpus}) {
      if (dir.empty()) continue;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (Clock::now() > deadline) break;  // a large corpus on a short run
      std::string data = read_file(f);
      if (data.size() > kMaxLen) data.resize(kMaxLen);
      if (known.contains(hash_name(data))) continue;
      learn(data);
      if (execute(data) || corpus_.empty()) add(std::move(data), false);
    }
    if (corpus_.empty()) add(std::string(), false);
    std::fprintf(stderr, "fuzz: %zu inputs loaded, %llu kept, %llu edges\n", files.size(),
                 static_cast<unsigned long long>(corpus_.size()), static_cast<unsigned long long>(g_shared->edges));
  }

  std::string_view token() {
    return dict_.empty() ? std::string_view(" ") : std::string_view(dict_[rng_.below(dict_.size())]);
  }

  std::string mutate() {
    std::string s = corpus_[rng_.below(corpus_.size())];
    std::size_t rounds = 1 + rng_.below(rng_.below(2) ? 4 : 12);
    static const char kInteresting[] = {0,   '\n', '\r', ' ', '\t',   '"',    '\'',   '\\',   '{',    '}',   '[',
                                        ']', ':',  ',',  '-', '#',    '&',    '*',    '|',    '%',    '.',   '(',
                                        ')', '0',  '9',  'a', '\x7f', '\x80', '\xc3', '\xe2', '\xf0', '\xff'};
    static const char* kNumbers[] = {"0",
                                     "-1",
                                     "1e30",
                                     "9223372036854775807",
                                     "-9223372036854775808",
                                     "4294967296",
                                     "1e308",
                                     "nan",
                                     "65536",
                                     "18446744073709551616",
                                     "0x7f",
                                     "255",
                                     "1.5",
                                     "-0"};
    for (std::size_t r = 0; r < rounds; ++r) {
      std::size_t pos = rng_.below(s.size() + 1);
      switch (rng_.below(12)) {
        case 0:
          if (!s.empty()) s[rng_.below(s.size())] ^= static_cast<char>(1u << rng_.below(8));
          break;
        case 1:
          if (!s.empty()) s[rng_.below(s.size())] = static_cast<char>(rng_.below(256));
          break;
        case 2:
          if (!s.empty()) s[rng_.below(s.size())] = kInteresting[rng_.below(sizeof kInteresting)];
          break;
        case 3: {
          std::size_t n = 1 + rng_.below(8);
          std::string bytes;
          for (std::size_t i = 0; i < n; ++i) bytes += kInteresting[rng_.below(sizeof kInteresting)];
          s.insert(pos, bytes);
          break;
        }
        case 4:
          if (!s.empty()) {
            std::size_t at = rng_.below(s.size());
            s.erase(at, 1 + rng_.below(std::min<std::size_t>(s.size() - at, 16)));
          }
          break;
        case 5:
        case 6:
          s.insert(pos, token());
          break;
        case 7:
          if (!s.empty()) {
            std::string_view t = token();
            std::size_t at = rng_.below(s.size());
            s.replace(at, std::min(t.size(), s.size() - at), t);
          }
          break;
        case 8: {
          // Splice: this input's head with another one's tail.
          const std::string& other = corpus_[rng_.below(corpus_.size())];
          std::size_t from = rng_.below(other.size() + 1);
          s = s.substr(0, pos) + other.substr(from);
          break;
        }
        case 9:
          s.insert(pos, kNumbers[rng_.below(std::size(kNumbers))]);
          break;
        case 10:
          if (!s.empty()) {
            // Copy a piece elsewhere.
            std::size_t at = rng_.below(s.size());
            std::string piece = s.substr(at, 1 + rng_.below(std::min<std::size_t>(s.size() - at, 32)));
            s.insert(rng_.below(s.size() + 1), piece);
          }
          break;
        case 11:
          if (!s.empty()) {
            // Repeat a piece many times: long chains, deep nesting, big values.
            std::size_t at = rng_.below(s.size());
            std::string piece = s.substr(at, 1 + rng_.below(std::min<std::size_t>(s.size() - at, 16)));
            std::size_t times = 2 + rng_.below(rng_.below(4) ? 16 : 4096);
            std::string run;
            for (std::size_t i = 0; i < times && run.size() + s.size() < kMaxLen; ++i) run += piece;
            s.insert(at, run);
          }
          break;
      }
      if (s.size() > kMaxLen) s.resize(kMaxLen);
    }
    return s;
  }

  const Options& o_;
  Rng rng_;
  std::vector<unsigned char> virgin_;
  std::vector<std::string> corpus_;
  std::set<std::string> dict_set_;
  std::vector<std::string> dict_;
};

// ---- the parent: watch, save, restart --------------------------------------

// The CPU time the process has used, in seconds (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // After the name: the state is field 3, utime 14 and stime 15.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::int64_t rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz_<target> --seeds DIR --regressions DIR [--corpus DIR] [--seconds N] [--timeout S]"
               " [--memory-mb N] [--seed N]\n");
  return 2;
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  if (!g_tracing.load(std::memory_order_relaxed)) return;
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t cur = (pc ^ (pc >> 16)) & (kMapSize - 1);
  ++g_map[cur ^ g_prev];
  g_prev = cur >> 1;
}

// The sanitizers' settings for the driver: stop at the first report, treat
// an abort as a crash, and leave leaks to the sanitizer build of the tests.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=4096";
}
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

int main(int argc, char** argv) {
  Options o;
  o.seed = static_cast<std::uint64_t>(now_ns()) ^ static_cast<std::uint64_t>(getpid());
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--seconds")
      o.seconds = std::stod(v);
    else if (a == "--timeout")
      o.timeout = std::stod(v);
    else if (a == "--memory-mb")
      o.memory_mb = std::stoll(v);
    else if (a == "--seeds")
      o.seeds = v;
    else if (a == "--regressions")
      o.regressions = v;
    else if (a == "--corpus")
      o.corpus = v;
    else if (a == "--seed")
      o.seed = std::stoull(v);
    else
      return usage();
  }
  if (o.seeds.empty() || o.regressions.empty()) return usage();
  g_memory_budget = o.memory_mb << 20;
  std::string name = fs::path(argv[0]).filename().string();

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  g_shared = new (mem) Shared();

  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::uint64_t execs = 0, findings = 0, children = 0;
  std::int64_t slowest_ns = 0, slowest_wall_ns = 0, peak_input = 0, peak_rss = 0;
  std::uint64_t slowest_size = 0, corpus = 0, edges = 0;
  std::string slowest;
  while (Clock::now() < deadline) {
    g_shared->running = 0;
    g_shared->kind = 0;
    g_shared->execs = 0;
    g_shared->slowest_ns = 0;
    g_shared->peak_input_bytes = 0;
    o.seed = o.seed * 6364136223846793005ull + 1442695040888963407ull;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
      Fuzzer(o).run(deadline);
      _exit(0);
    }
    ++children;
    int status = 0;
    std::string kind;
    // An input times out on the CPU time the child spends on it, so a busy
    // machine does not turn slow scheduling into findings; one that waits
    // without using the CPU (a lost wake-up) times out on the clock, later.
    std::uint64_t seen_sequence = 0;
    double seen_cpu = 0;
    bool overtime = false;
    for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peak_rss = std::max(peak_rss, rss_bytes(pid));
      bool running = g_shared->running.load();
      double ran = static_cast<double>(now_ns() - g_shared->started_ns.load()) / 1e9;
      double cpu = cpu_seconds(pid);
      if (std::uint64_t seq = g_shared->sequence.load(); seq != seen_sequence) {
        seen_sequence = seq;
        seen_cpu = cpu;
      }
      if (running && (cpu - seen_cpu > o.timeout || ran > 6 * o.timeout)) {
        kind = "timeout-";
        kill(pid, SIGKILL);
      } else if (rss_bytes(pid) > 2 * g_memory_budget + (1ll << 30)) {
        kind = "oom-";
        kill(pid, SIGKILL);
      } else if (Clock::now() > deadline + std::chrono::seconds(30)) {
        overtime = true;  // still busy long after the end: stopped, not a finding
        kill(pid, SIGKILL);
      }
    }
    execs += g_shared->execs;
    corpus = g_shared->corpus;
    edges = g_shared->edges;
    peak_input = std::max(peak_input, g_shared->peak_input_bytes);
    if (g_shared->slowest_ns > slowest_ns) {
      slowest_ns = g_shared->slowest_ns;
      slowest_wall_ns = g_shared->slowest_wall_ns;
      slowest_size = g_shared->slowest_size;
      slowest.assign(g_shared->slowest, g_shared->slowest_size);
    }
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && kind.empty();
    if (clean || (overtime && kind.empty())) continue;
    if (kind.empty()) kind = g_shared->kind.load() == 1 ? "oom-" : "crash-";
    if (g_shared->running.load() || kind == "timeout-") {
      ++findings;
      save(o.regressions, kind, std::string_view(g_shared->input, g_shared->size));
    } else {
      std::fprintf(stderr, "fuzz: the child ended between inputs (status %d)\n", status);
      ++findings;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!o.corpus.empty() && !slowest.empty()) {
    std::error_code ec;
    fs::create_directories(o.corpus.parent_path() / "slowest", ec);
    std::ofstream(o.corpus.parent_path() / "slowest" / name, std::ios::binary)
        .write(slowest.data(), static_cast<std::streamsize>(slowest.size()));
  }
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf(
      "%s: %llu execs in %.0f s (%.0f exec/s), corpus %llu, edges %llu, slowest input %.1f ms CPU (%.1f ms wall, "
      "%llu bytes), peak memory %.0f MB per input, %.0f MB resident, findings %llu\n",
      name.c_str(), static_cast<unsigned long long>(execs), secs, static_cast<double>(execs) / secs,
      static_cast<unsigned long long>(corpus), static_cast<unsigned long long>(edges),
      static_cast<double>(slowest_ns) / 1e6, static_cast<double>(slowest_wall_ns) / 1e6,
      static_cast<unsigned long long>(slowest_size), static_cast<double>(peak_input) / 1048576.0,
      std::max(static_cast<double>(peak_rss), static_cast<double>(ru.ru_maxrss) * 1024.0) / 1048576.0,
      static_cast<unsigned long long>(findings));
  (void)children;
  return findings ? 1 : 0;
}
