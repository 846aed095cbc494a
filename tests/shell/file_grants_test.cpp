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
#include "support/write_watch.h"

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
  static std::string busy(const fs::path& p) { return fmt::format("The file {} is being written by another command", p.string()); }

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
  // Refused while the one write has the grant, or once it has used it up.
  int refusals = 0;
  for (const auto& e : errors) refusals += e == refused(target) || e == busy(target);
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
    EXPECT_EQ(grants.check(again.string()).error().text, busy(again));  // while it is written
    EXPECT_EQ(grants.take(*grant).error().text, busy(again));
    ASSERT_TRUE(file->write("half"));
  }
  auto grant = grants.check(again.string());
  ASSERT_TRUE(grant) << grant.error().text;
  ASSERT_TRUE(shell::replace_file(*grant, "whole"));
  EXPECT_EQ(test_support::read_text_file(again.string()), "whole");
  EXPECT_EQ(grants.check(again.string()).error().text, refused(again));
}

// A grant past its wait cannot be taken by a write that checked it in time.
TEST_F(FileGrantsTest, AGrantOverBeforeItsWriteStartsIsRefused) {
  fs::path target = root / "late.csv";
  grants.grant_once(target);
  auto grant = grants.check(target.string());
  ASSERT_TRUE(grant);
  now += shell::FileGrants::kLifetime;
  auto file = shell::ReplacingFile::open(*grant);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, refused(target));
  EXPECT_EQ(names_in(root), std::set<std::string>{});
  EXPECT_EQ(grants.check(target.string()).error().text, refused(target));
}

// The pid of a process that has ended.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The temporary name of an open write to `target`, and the name part and host tag in it.
struct TempName {
  std::string name, stem, tag;
};
TempName temp_of_open_write(const fs::path& target) {
  auto file = shell::ReplacingFile::open(target);
  EXPECT_TRUE(file);
  const std::string pid = fmt::format(".{}.", ::getpid());
  for (const auto& n : names_in(target.parent_path())) {
    auto at = n.rfind(pid);
    if (n.starts_with('.') && at != std::string::npos && at >= 10 && n.size() == at + pid.size() + 12)
      return {n, n.substr(1, at - 10), n.substr(at - 8, 8)};
  }
  ADD_FAILURE() << "no temporary file for " << target;
  return {};
}

// A pid in a temporary name counts only for a writer of this host; others, and names of the
// earlier forms, go by age.
TEST_F(FileGrantsTest, AWriteRemovesTheTemporaryFilesOfGoneOrOldWritersOfItsTarget) {
  const pid_t gone = gone_pid();
  ASSERT_GT(gone, 0);
  const pid_t alive = ::getppid();
  const std::string tag = temp_of_open_write(root / "out.csv").tag;
  ASSERT_EQ(tag.size(), 8u);
  ASSERT_EQ(names_in(root), std::set<std::string>{});
  std::string other = tag;
  other[0] = other[0] == 'a' ? 'b' : 'a';  // another machine sharing the folder
  struct Case {
    std::string name;
    bool aged, removed;
  } cases[] = {
      {fmt::format(".out.csv.{}.{}.0123456789ab", tag, gone), false, true},
      {fmt::format(".out.csv.{}.{}.0123456789ab", other, gone), false, false},
      {fmt::format(".out.csv.{}.{}.0123456789ae", other, gone), true, true},
      {fmt::format(".out.csv.{}.{}.00000000000b", tag, alive), true, true},
      {fmt::format(".out.csv.{}.{}.00000000000a", tag, alive), false, false},
      {fmt::format(".out.csv.{}.{}.00000000000c", tag, ::getpid()), false, false},
      {fmt::format(".out.csv.{}.0123456789ab", gone), false, false},  // earlier form with a pid
      {fmt::format(".out.csv.{}.0123456789af", gone), true, true},
      {".out.csv.0123456789ab", true, true},  // earlier form without a pid
      {".out.csv.0123456789ac", false, false},
      {fmt::format(".other.csv.{}.{}.0123456789ab", tag, gone), true, false},
      {".out.csv.notes", true, false},
      {fmt::format(".out.csv.{}.{}.0123456789a", tag, gone), true, false},
      {fmt::format(".out.csv.x{}.{}.0123456789ab", tag, gone), true, false},
  };
  for (const auto& c : cases) {
    write_all(root / c.name, std::string(1000, 'p'));
    if (c.aged) fs::last_write_time(root / c.name, fs::file_time_type::clock::now() - 2h);
  }
  // A link of the temporary form is never followed nor removed.
  const std::string link = fmt::format(".out.csv.{}.{}.0123456789ad", tag, gone);
  fs::create_symlink(root / "elsewhere", root / link);

  auto file = shell::ReplacingFile::open(root / "out.csv");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("rows"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(test_support::read_text_file((root / "out.csv").string()), "rows");
  auto left = names_in(root);
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.name), !c.removed) << c.name;
  EXPECT_TRUE(left.contains(link));
}

// Names up to the folder's limit (255 bytes here) are written; the temporary name is kept
// within the limit by shortening its name part at a whole character, and the clean-up finds
// the shortened names.
TEST_F(FileGrantsTest, ANameUpToTheFoldersLimitIsWrittenAndItsTemporaryFilesCleanedUp) {
  ASSERT_EQ(::pathconf(root.c_str(), _PC_NAME_MAX), 255);
  std::string accented;  // two bytes each
  for (int i = 0; i < 124; ++i) accented += "\u00e9";
  for (const std::string& name : {std::string(196, 'n') + ".csv", std::string(233, 'n') + ".csv",
                                 std::string(251, 'n') + ".csv", "x\u00e9" + accented + ".csv", "xy" + accented + ".csv"}) {
    const fs::path target = root / name;
    const auto temp = temp_of_open_write(target);
    EXPECT_LE(temp.name.size(), 255u) << name.size();
    ASSERT_TRUE(name.starts_with(temp.stem.substr(0, temp.stem.find('~'))));
    if (temp.stem != name) {
      EXPECT_NE(static_cast<unsigned char>(name[temp.stem.find('~')]) & 0xc0, 0x80) << name;
    }
    // A stale one of the same target (a writer of this host that is gone) is removed by the write.
    const std::string stale = fmt::format(".{}.{}.{}.0123456789ab", temp.stem, temp.tag, gone_pid());
    write_all(root / stale, "old");
    auto file = shell::ReplacingFile::open(target);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write(name));
    ASSERT_TRUE(file->commit()) << name.size();
    EXPECT_EQ(test_support::read_text_file(target.string()), name);
    EXPECT_EQ(names_in(root), std::set<std::string>{name}) << name.size();
    fs::remove(target);
  }
}

// A command's write watch that refuses: the chosen file keeps what it held (and a new one is
// never made), with no temporary file left, and a one-write grant comes back for the next
// write. One that lets the write through hears of it once.
TEST_F(FileGrantsTest, ARefusingWriteWatchLeavesTheChosenFileAsItWas) {
  const fs::path kept = root / "kept.csv", fresh = root / "fresh.csv";
  write_all(kept, "old");
  for (const fs::path& target : {kept, fresh}) {
    SCOPED_TRACE(target.filename().string());
    grants.grant_once(target);
    auto grant = grants.check(target.string());
    ASSERT_TRUE(grant);
    test_support::TestWriteWatch refusing("refused here");
    {
      core::ScopedWriteWatch on(&refusing);
      auto file = shell::ReplacingFile::open(*grant);
      ASSERT_TRUE(file) << file.error().text;
      ASSERT_TRUE(file->write("new"));
      auto done = file->commit();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, "refused here");
    }
    EXPECT_EQ(names_in(root), std::set<std::string>{"kept.csv"});
    EXPECT_EQ(test_support::read_text_file(kept.string()), "old");

    test_support::TestWriteWatch letting;
    {
      core::ScopedWriteWatch on(&letting);
      auto again = grants.check(target.string());
      ASSERT_TRUE(again) << "the grant did not come back";
      auto file = shell::ReplacingFile::open(*again);
      ASSERT_TRUE(file) << file.error().text;
      ASSERT_TRUE(file->write("new"));
      ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(letting.writes, 1);
    EXPECT_EQ(test_support::read_text_file(target.string()), "new");
    write_all(kept, "old");
    fs::remove(fresh);
  }
}

}  // namespace
