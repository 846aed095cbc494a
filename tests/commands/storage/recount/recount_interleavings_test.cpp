// Recounts beside the changes they count: uploads, moves and deletions made through the commands
// while a recount's listing is held (by a store that answers with the real store's contents
// when asked, then waits), in this process and from a second pool as another process.
#include <future>
#include <optional>
#include <ostream>

#include "../recount_fixture.h"

namespace {

using namespace recount_fixture;

class Interleavings;

struct Interleaving {
  const char* what;
  // A change through the commands, with the recount's listing held: it takes the listing
  // (before the change, or midway through it).
  std::function<void(Interleavings&, HeldListing&)> change;
  bool other_process;  // the recount on a pool of its own
};

void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.what; }

class Interleavings : public Recount, public ::testing::WithParamInterface<Interleaving> {
 public:
  void upload_now(const std::string& path, std::string_view content) { upload(path, content); }
  storage_fixture::Json call_now(std::string_view command, std::string_view args) { return ok(command, args); }
  // The move from a to z with its DELETE held until the listing was taken, so that the listing
  // sees the file at both paths.
  void move_taking_the_listing_midway(HeldListing& held) {
    HeldDelete store;
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    auto moving = std::async(std::launch::async, [&] {
      return d.call("storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/uploads/z.txt"})");
    });
    store.wait_held();
    held.take();
    store.release();
    auto moved = moving.get();
    EXPECT_TRUE(moved.ok) << moved.body;
    s3_fixture::server()->export_settings();
  }
};

TEST_P(Interleavings, ARecountWritesNoFigureThatMissesOrDoublesAChangeMadeWhileItListed) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  upload("/uploads/b.txt", std::string(50, 'b'));
  for (int i = 0; i < 5; ++i) upload(fmt::format("/uploads/many/f{}.txt", i), "0123456789");
  ASSERT_EQ(counted(tenant), (Figures{200, 7}));

  std::optional<db::app_db::AppDatabase> other;
  if (GetParam().other_process) {
    auto opened = db::app_db::init_app_database(users_fixture::shared_db().url);
    ASSERT_TRUE(opened) << opened.error().text();
    other = std::move(*opened);
  }
  db::pg::Pool& pool = other ? *other->pool : users_fixture::pool();
  HeldListing held(tenant);
  const auto provider = held.provider();
  auto recount = std::async(std::launch::async, [&] { return storage::quota::recount(pool, tenant, provider); });
  held.wait_asked();
  GetParam().change(static_cast<Interleavings&>(*this), held);
  held.take();
  held.release();
  auto r = recount.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(counted(tenant), stored(tenant));

  // The count is owed: the next status read recounts.
  EXPECT_TRUE(owed());
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
  for (int i = 0; i < 500 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
}

const Interleaving kInterleavings[] = {
    {"an upload",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.upload_now("/uploads/c.txt", "0123456789");
     },
     false},
    {"a folder delete",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.call_now("storage_delete", R"({"path":"/uploads/many"})");
     },
     false},
    {"a move", [](Interleavings& t, HeldListing& held) { t.move_taking_the_listing_midway(held); }, false},
    {"an upload, the recount in another process",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.upload_now("/uploads/c.txt", "0123456789");
     },
     true},
};
INSTANTIATE_TEST_SUITE_P(Changes, Interleavings, ::testing::ValuesIn(kInterleavings),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
