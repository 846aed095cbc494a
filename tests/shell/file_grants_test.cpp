// The grant list and the replacing file on real folders: a dialog's grant that no write used
// ends after the dialog's wait and only the newest few keep a folder open; a one-write grant
// serves one write at a time; a write removes the temporary files an earlier writer left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell/file_grants.h"
#include "support/process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FileGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("kv-grants-{}-{}", ::getpid(), counter++);
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string refused(const fs::path& p) { return fmt::format("The file {} was not chosen in a save dialog", p.string()); }

  static inline int counter = 0;
  fs::path root;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  shell::FileGrants grants{[this] { return now; }};
};

TEST_F(FileGrantsTest, UnusedGrantsEndWithTheDialogsWaitAndOnlyTheNewestKeepAFolderOpen) {
  const auto before = open_descriptors();
  const int made = 2000;
  auto file = [&](int i) { return root / fmt::format("export-{}.csv", i); };
  for (int i = 0; i < made; ++i) grants.grant_once(file(i));
  EXPECT_LE(open_descriptors(), before + shell::FileGrants::kMaxHeld);
  // The oldest went first.
  const int first_kept = made - static_cast<int>(shell::FileGrants::kMaxHeld);
  EXPECT_EQ(grants.check(file(0).string()).error().text, refused(file(0)));
  EXPECT_EQ(grants.check(file(first_kept - 1).string()).error().text, refused(file(first_kept - 1)));
  EXPECT_TRUE(grants.check(file(first_kept).string()));

  // A check just before the end gives the grant its wait again (for the write that follows);
  // one left alone ends with the wait.
  now += shell::FileGrants::kLifetime - 1s;
  EXPECT_TRUE(grants.check(file(made - 1).string()));
  now += 1s;
  EXPECT_EQ(grants.check(file(made - 2).string()).error().text, refused(file(made - 2)));
  ASSERT_TRUE(grants.check(file(made - 1).string()));
  now += shell::FileGrants::kLifetime;
  EXPECT_EQ(grants.check(file(made - 1).string()).error().text, refused(file(made - 1)));
  EXPECT_EQ(open_descriptors(), before);

  // Open grants end the same way.
  write_all(root / "names.csv", "name\n");
  grants.grant_open(root / "names.csv");
  EXPECT_EQ(*grants.read_opened((root / "names.csv").string(), 100), "name\n");
  now += shell::FileGrants::kLifetime;
  EXPECT_EQ(grants.read_opened((root / "names.csv").string(), 100).error().text,
            fmt::format("The file {} was not chosen in an open dialog", (root / "names.csv").string()));
  for (int i = 0; i < made; ++i) grants.grant_open(root / fmt::format("n{}.csv", i));
  write_all(root / "n0.csv", "x");
  EXPECT_FALSE(grants.read_opened((root / "n0.csv").string(), 100));  // the oldest went first
}

// As an export does: the grant is checked when the command starts, the file opened later.
TEST_F(FileGrantsTest, AOneWriteGrantServesOneOfSeveralConcurrentWritesAndComesBackWhenAWriteFails) {
  fs::path target = root / "leads.csv";
  grants.grant_once(target);
  constexpr int writers = 6;
  std::latch checked(writers);
  std::atomic<int> written{0};
  std::vector<std::string> errors(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      auto grant = grants.check(target.string());
      checked.arrive_and_wait();
      if (!grant) return void(errors[i] = grant.error().text);
      auto done = shell::replace_file(*grant, fmt::format("writer {}\n", i) + std::string(256 * 1024, 'x'));
      if (done) ++written;
      else errors[i] = done.error().text;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  int refusals = 0;
  for (const auto& e : errors) refusals += e == refused(target);
  EXPECT_EQ(refusals, writers - 1);
  EXPECT_TRUE(test_support::read_text_file(target.string()).starts_with("writer "));
  EXPECT_EQ(names_in(root), std::set<std::string>{"leads.csv"});

  // A write that fails before it completes gives the grant back for one more try.
  fs::path again = root / "again.csv";
  grants.grant_once(again);
  {
    auto grant = grants.check(again.string());
    ASSERT_TRUE(grant);
    auto file = shell::ReplacingFile::open(*grant);
    ASSERT_TRUE(file);
    EXPECT_EQ(grants.check(again.string()).error().text, refused(again));  // while it is written
    ASSERT_TRUE(file->write("half"));
  }
  auto grant = grants.check(again.string());
  ASSERT_TRUE(grant) << grant.error().text;
  ASSERT_TRUE(shell::replace_file(*grant, "whole"));
  EXPECT_EQ(test_support::read_text_file(again.string()), "whole");
  EXPECT_EQ(grants.check(again.string()).error().text, refused(again));
}

TEST_F(FileGrantsTest, AWriteRemovesTheTemporaryFilesOfGoneOrOldWritersOfItsTarget) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const pid_t alive = ::getppid();
  struct Case {
    std::string name;
    bool aged, removed;
  } cases[] = {
      {fmt::format(".out.csv.{}.0123456789ab", gone), false, true},
      {".out.csv.0123456789ab", true, true},  // written before the pid was in the name
      {fmt::format(".out.csv.{}.00000000000b", alive), true, true},
      {fmt::format(".out.csv.{}.00000000000a", alive), false, false},
      {fmt::format(".out.csv.{}.00000000000c", ::getpid()), false, false},
      {".out.csv.0123456789ac", false, false},
      {fmt::format(".other.csv.{}.0123456789ab", gone), true, false},
      {".out.csv.notes", true, false},
      {fmt::format(".out.csv.{}.0123456789a", gone), true, false},
  };
  for (const auto& c : cases) {
    write_all(root / c.name, std::string(1000, 'p'));
    if (c.aged) fs::last_write_time(root / c.name, fs::file_time_type::clock::now() - 2h);
  }
  // A link of the temporary form is never followed nor removed.
  const std::string link = fmt::format(".out.csv.{}.0123456789ad", gone);
  fs::create_symlink(root / "elsewhere", root / link);

  auto file = shell::ReplacingFile::open(root / "out.csv");
  ASSERT_TRUE(file);
  // Its own temporary file names this process.
  int own = 0;
  for (const auto& n : names_in(root))
    own += n.starts_with(fmt::format(".out.csv.{}.", ::getpid())) && n.size() == fmt::format(".out.csv.{}.", ::getpid()).size() + 12;
  EXPECT_EQ(own, 2);  // the test's own one above, and this write's
  ASSERT_TRUE(file->write("rows"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(test_support::read_text_file((root / "out.csv").string()), "rows");
  auto left = names_in(root);
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.name), !c.removed) << c.name;
  EXPECT_TRUE(left.contains(link));
}

}  // namespace
