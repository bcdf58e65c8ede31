#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_provider.hpp"
#include "ingest/http/file_keeper.hpp"
#include "rt/task.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using test_support::Call;
using test_support::Reply;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string t = (fs::temp_directory_path() / "keeper-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempRoot() { fs::remove_all(path); }
};

files::FilesRules rules() {
  files::FilesRules r;
  r.url = {"image.url", "thumb"};
  r.key = {"id"};
  r.hosts = {"*.cdn.test"};
  r.types = {{"image/png", "png"}, {"image/jpeg", "jpg"}};
  r.max_bytes = 10;
  r.into = "file";
  return r;
}

TEST(FileKeeperNames, MakesSafeStableNames) {
  EXPECT_EQ(files::safe_name(""), "_");
  EXPECT_EQ(files::safe_name("Summer Sale.png"), "Summer_Sale_png");
  EXPECT_EQ(files::safe_name(std::string(200, 'x')).size(), 80u);
  EXPECT_EQ(files::safe_name("\xC3\x84"
                             "B"),
            "_B");
  EXPECT_EQ(files::folder("s 1", "ads/images"), "files/s_1/ads_images");
  auto a = http::parse_url("https://CDN.Example.com:8443/a/b.png?x=1#f");
  auto b = http::parse_url("https://cdn.example.com/a/b.png");
  EXPECT_EQ(files::address_hash(*a), files::address_hash(*b));
  EXPECT_EQ(files::address_hash(*b).size(), 32u);
  // Keys that clean to one text keep apart; a clean key is its own stem.
  EXPECT_EQ(files::stem_of("logo"), "logo");
  EXPECT_NE(files::stem_of("a.b"), files::stem_of("a_b"));
  EXPECT_EQ(files::stem_of("a_b"), "a_b");
  EXPECT_NE(files::stem_of("a_0123456789abcdef"), "a_0123456789abcdef");

  auto r = rules();
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"logo-0123456789abcdef.png", true},       {"logo-0123456789ABCDEF.png", false},
      {"logo-0123456789abcde.png", false},       {"-0123456789abcdef.png", false},
      {"my-logo-0123456789abcdef.png", true},    {"logo-0123456789abcdef.gif", false},
      {"logo-0123456789abcdef.png.part", false}, {std::string(81, 's') + "-0123456789abcdef.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_kept_name(c.name, r), c.kept) << c.name;
  EXPECT_FALSE(files::is_kept_name("logo-0123456789abcdef.png", files::FilesRules{}));

  Json rec = Json::parse(R"({"image":{"url":""},"thumb":"t.png","items":[{"u":5}]})");
  EXPECT_EQ(files::first_text(rec, {"image.url", "thumb"}), "t.png");
  EXPECT_EQ(files::first_text(rec, {"items.0.u"}), "5");
  EXPECT_EQ(files::first_text(rec, {"items.+0.u"}), "5");
  EXPECT_EQ(files::first_text(rec, {"items.-0.u"}), std::nullopt);
  EXPECT_EQ(files::first_text(rec, {"items.1.u"}), std::nullopt);
}

struct KeeperFixture {
  test_support::FakeProvider provider;
  TempRoot root;
  files::Keeper keeper{test_support::runtime(), rules(), root.path, "s 1", "ads", http::parse_url(provider.base_url())};
  void keep(std::vector<Json>& records) {
    std::vector<Json*> ptrs;
    for (auto& r : records) ptrs.push_back(&r);
    test_support::run(test_support::runtime(),
                      [](files::Keeper& k, std::vector<Json*> p) -> boost::asio::awaitable<int> {
                        co_await k.keep(std::move(p));
                        co_return 0;
                      }(keeper, ptrs));
  }
};

TEST(FileKeeperDownloads, KeepsEachFileOnceAndPointsRecordsAtIt) {
  KeeperFixture f;
  f.provider.script([](const Call& c) {
    if (c.path == "/a.png") return Reply{200, {{"Content-Type", "image/PNG; charset=x"}}, "PNGDATA"};
    if (c.path == "/moved.png") return Reply::redirect(302, "https://img.cdn.test/a.png");
    if (c.path == "/empty.png") return Reply{.status = 204, .headers = {{"Content-Type", "image/png"}}};
    if (c.path == "/gone.png") return Reply{.status = 302, .headers = {{"Location", "http://img.cdn.test/a.png"}}};
    if (c.path == "/big.png") return Reply{200, {{"Content-Type", "image/png"}}, "01234567890"};
    if (c.path == "/ten.png") return Reply{200, {{"Content-Type", "image/png"}}, "0123456789"};
    if (c.path == "/text") return Reply{200, {{"Content-Type", "text/plain"}}, "x"};
    return Reply{.status = 404};
  });
  std::vector<Json> page = {
      Json::parse(R"({"id":"k1","image":{"url":"https://img.cdn.test/a.png"}})"),
      Json::parse(R"({"id":"k1","image":{"url":"https://img.cdn.test/a.png"},"file":"old","z":1})"),
      Json::parse(R"({"id":"k1","image":{"url":"https://img.cdn.test/a.png"}})"),
      Json::parse(R"({"id":"k2","thumb":"https://img.cdn.test/moved.png"})"),
      Json::parse(R"({"id":"k3","thumb":"https://img.cdn.test/empty.png"})"),
      Json::parse(R"({"id":"k4","thumb":"https://img.cdn.test/gone.png"})"),
      Json::parse(R"({"id":"k5","thumb":"https://img.cdn.test/big.png"})"),
      Json::parse(R"({"id":"k6","thumb":"https://img.cdn.test/ten.png"})"),
      Json::parse(R"({"id":"k7","thumb":"https://img.cdn.test/text"})"),
      Json::parse(R"({"id":"k8","thumb":"http://img.cdn.test/a.png"})"),
      Json::parse(R"({"id":"k9","thumb":"https://evil.test/a.png"})"),
      Json::parse(R"({"thumb":"https://img.cdn.test/a.png"})"),
      Json::parse(R"([1])"),
  };
  f.keep(page);
  const Json& kept = page[0]["file"];
  ASSERT_TRUE(kept.is_object()) << page[0].dump();
  EXPECT_EQ(kept["content_type"], "image/png");
  EXPECT_EQ(kept["bytes"], 7);
  EXPECT_TRUE(kept["path"].get<std::string>().starts_with("files/s_1/ads/k1-"));
  EXPECT_EQ(page[1]["file"], kept);
  std::vector<std::string> keys;
  for (const auto& [k, v] : page[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "image", "file", "z"}));  // replaced in place
  EXPECT_EQ(page[2]["file"], kept);
  EXPECT_TRUE(page[3]["file"].is_object());  // followed to the same file
  for (int i : {4, 5, 6, 8, 9, 10, 11}) EXPECT_TRUE(page[i]["file"].is_null()) << i;
  EXPECT_TRUE(page[7]["file"].is_object());  // exactly max_bytes
  EXPECT_EQ(page[12], Json::parse("[1]"));
  auto counts = f.keeper.counts();
  EXPECT_EQ(counts.downloaded, 3u);
  EXPECT_EQ(counts.failed, 6u);
  EXPECT_EQ(counts.bytes, 24u);
  auto before = f.provider.call_count();

  std::vector<Json> again = {Json::parse(R"({"id":"k1","image":{"url":"https://img.cdn.test/a.png"}})")};
  f.keep(again);
  EXPECT_EQ(again[0]["file"], kept);
  EXPECT_EQ(f.provider.call_count(), before);
  EXPECT_EQ(f.keeper.counts().already_kept, 0u);  // the pair was counted already

  struct stat st {};
  ASSERT_EQ(::stat(f.keeper.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileKeeperDownloads, ACancelStopsFourSlowDownloadsAtOnce) {
  // Four files whose bodies stop after their first bytes: once all four are
  // on their way, the job's cancel ends the page's keep within a second,
  // each record gets null and no part file stays.
  test_support::FakeProvider provider;
  TempRoot root;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  files::FilesRules r = rules();
  r.max_bytes = 1 << 20;
  files::Keeper keeper{
      test_support::runtime(), r, root.path, "s1", "ads", http::parse_url(provider.base_url()), cancel};
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;
  provider.script([&](const Call&) {
    {
      std::lock_guard l(m);
      ++asked;
    }
    cv.notify_all();
    return Reply{.status = 200, .headers = {{"Content-Type", "image/png"}}, .pieces = {"PNG"}, .stall = true};
  });
  std::vector<Json> page;
  for (int i = 0; i < 4; ++i) {
    page.push_back(Json{{"id", "k" + std::to_string(i)}, {"thumb", "https://img.cdn.test/" + std::to_string(i)}});
  }
  std::vector<Json*> ptrs;
  for (auto& rec : page) ptrs.push_back(&rec);
  auto running = std::async(std::launch::async, [&] {
    return test_support::run(test_support::runtime(),
                             [](files::Keeper& k, std::vector<Json*> p) -> boost::asio::awaitable<int> {
                               co_await k.keep(std::move(p));
                               co_return 0;
                             }(keeper, ptrs));
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return asked == 4; })) << "four downloads at once";
  }
  cancel->store(true);
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "the downloads end within a second of the cancel";
  running.get();
  for (const auto& rec : page) EXPECT_TRUE(rec["file"].is_null()) << rec.dump();
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root.path, ec)) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

// A page's keep whose task is aborted (a job that outlived its grace after a
// cancel, a connector test at the engine's stop) ends only once its
// downloads have ended: none goes on using the keeper, which the stream run
// lets go as it unwinds.
TEST(FileKeeperDownloads, AnAbortedKeepEndsAfterItsDownloads) {
  auto provider = std::make_unique<test_support::FakeProvider>();
  // A body that stops short and stays silent: without a cancel flag only the
  // abort ends its download.
  provider->script([](const Call&) {
    return Reply{.status = 200, .headers = {{"Content-Type", "image/png"}}, .pieces = {"P"}, .stall = true};
  });
  TempRoot root;
  auto keeper = std::make_unique<files::Keeper>(test_support::runtime(), rules(), root.path, "s 1", "ads",
                                                http::parse_url(provider->base_url()));
  std::vector<Json> page = {Json::parse(R"({"id":"k","thumb":"https://img.cdn.test/slow.png"})")};
  auto keep = [](files::Keeper& k, std::vector<Json>& records) -> boost::asio::awaitable<int> {
    std::vector<Json*> ptrs;
    for (auto& r : records) ptrs.push_back(&r);
    co_await k.keep(std::move(ptrs));
    co_return 0;
  };
  auto task = rt::spawn_abortable(test_support::runtime(), keep(*keeper, page));
  while (provider->call_count() == 0) std::this_thread::yield();
  task.abort_handle().abort();
  std::promise<std::pair<rt::TaskEnd, std::uint64_t>> ended;
  auto watcher = [](rt::JoinHandle<int> task, files::Keeper& k,
                    std::promise<std::pair<rt::TaskEnd, std::uint64_t>>* out) -> boost::asio::awaitable<void> {
    auto end = co_await task.join();
    out->set_value({end.end, k.counts().failed});
  };
  auto result = ended.get_future();
  rt::co_spawn_detached(test_support::runtime(), watcher(std::move(task), *keeper, &ended));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto [end, failed] = result.get();
  EXPECT_EQ(end, rt::TaskEnd::Aborted);
  EXPECT_EQ(failed, 1u) << "the download was still going on when its keep ended";
  // Whatever happened, the download ends before the keeper goes.
  provider.reset();
  for (int i = 0; i < 1000 && keeper->counts().failed == 0; ++i) std::this_thread::sleep_for(10ms);
}

TEST(FileKeeperDownloads, ReplacesAKeysOlderFileButNoOtherKeys) {
  KeeperFixture f;
  f.provider.script([](const Call&) { return Reply{200, {{"Content-Type", "image/png"}}, "P"}; });
  fs::create_directories(f.keeper.dir());
  for (const char* name :
       {"k-0000000000000000.jpg", "k-0000000000000000.png.part", "k-zzz.png", "kx-0000000000000000.png"}) {
    std::ofstream(f.keeper.dir() / name) << "old";
  }
  std::vector<Json> page = {Json::parse(R"({"id":"k","thumb":"https://img.cdn.test/new.png"})"),
                            Json::parse(R"({"id":"a.b","thumb":"https://img.cdn.test/1.png"})"),
                            Json::parse(R"({"id":"a_b","thumb":"https://img.cdn.test/2.png"})"),
                            Json::parse(R"({"id":"k","thumb":"https://img.cdn.test/other.png"})")};
  f.keep(page);
  for (const auto& r : page) ASSERT_TRUE(r["file"].is_object()) << r.dump();
  EXPECT_FALSE(fs::exists(f.keeper.dir() / "k-0000000000000000.jpg"));
  EXPECT_TRUE(fs::exists(f.keeper.dir() / "k-0000000000000000.png.part"));
  EXPECT_TRUE(fs::exists(f.keeper.dir() / "k-zzz.png"));
  EXPECT_TRUE(fs::exists(f.keeper.dir() / "kx-0000000000000000.png"));
  // Every record's file is there, also both of key k in this run.
  for (const auto& r : page) {
    auto path = r["file"]["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(f.keeper.dir() / path.substr(path.rfind('/') + 1))) << path;
  }
  test_support::run(test_support::runtime(), [](files::Keeper& k) -> boost::asio::awaitable<int> {
    co_await files::remove_unused(k);
    co_return 0;
  }(f.keeper));
  std::size_t left = 0;
  for (auto& e : fs::directory_iterator(f.keeper.dir())) left += e.is_regular_file();
  EXPECT_EQ(left, 4u);
}

TEST(FileKeeperFolders, ThePrivateTempRootIsTheUsersOwn) {
  auto root = files::private_temp_root();
  ASSERT_TRUE(root) << root.error();
  struct stat st {};
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  TempRoot t;
  fs::create_directory_symlink("/", t.path / "link");
  EXPECT_FALSE(files::make_private_dirs(t.path, t.path / "link" / "x"));
}

TEST(FileKeeperFolders, FoldersMadeOpenBeforeAreMadePrivate) {
  TempRoot t;
  auto source = t.path / "s_1";
  auto stream = source / "ads_images";
  fs::create_directories(stream);
  for (const auto& folder : {source, stream}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(files::make_private_dirs(t.path, stream / "later"));
  for (const auto& folder : {source, stream, stream / "later"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

}  // namespace
