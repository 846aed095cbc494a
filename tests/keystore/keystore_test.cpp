// The key file as the store reads and writes it: its record layout, keys surviving a restart,
// and files that are short, unreadable or cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keystore/keystore.h"

namespace fs = std::filesystem;
using keystore::Key;
using keystore::Keystore;

namespace {

// Both ids have 36 characters, so a stored name "tenant:" + id has 43 bytes (0x2b) and its record
// 2 + 43 + 32 = 77. The cut points and sizes in the tests below rest on this.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A key of 32 equal bytes, so a test can tell by its fill value which record a key was loaded
// from.
Key key_of(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// One record of the file: 2-byte little-endian name length, name, 32-byte key.
std::string record(const std::string& name, const Key& key) {
  std::string r;
  // Low byte first: a 43-byte name gives 2b 00. Two bytes can express lengths up to 65535.
  r += static_cast<char>(name.size() & 0xFF);
  r += static_cast<char>(name.size() >> 8);
  r += name;
  r.append(reinterpret_cast<const char*>(key.data()), key.size());
  return r;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// The records of a well-formed file; fails the test on a stray byte.
std::map<std::string, Key> records_of(const std::string& data) {
  std::map<std::string, Key> out;
  std::size_t off = 0;
  while (off < data.size()) {
    // EXPECT_LE lets the loop go on after a failure. With one stray byte left, data[off + 1] is
    // the string's terminating zero, which is still a valid read.
    EXPECT_LE(off + 2, data.size());
    std::size_t len = static_cast<unsigned char>(data[off]) | (static_cast<unsigned char>(data[off + 1]) << 8);
    EXPECT_LE(off + 34 + len, data.size());
    // The check above does not stop the test, so this break keeps copy_n from reading past the end
    // of the data.
    if (off + 34 + len > data.size()) break;
    Key k;
    std::copy_n(data.begin() + static_cast<long>(off + 2 + len), 32, k.begin());
    // emplace refuses a name it already holds. The store accepts repeated names when it loads a
    // file, but a file checked here must hold each name once.
    EXPECT_TRUE(out.emplace(data.substr(off + 2, len), k).second) << "name written twice";
    off += 34 + len;
  }
  return out;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test its own directory, named after the process id and the test, so parallel runs do
// not share a key file. What an earlier run left under the same name is removed first.
class KeystoreTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kv-keystore-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  fs::path file() const { return dir / "keys.dat"; }
};

TEST_F(KeystoreTest, LoadsEveryCompleteRecord) {
  const std::string a = "tenant:" + kA;
  struct Case {
    const char* what;
    std::string data;
    std::optional<Key> expected;  // none: the file has no key for A, so a new one is made
  } cases[] = {
      {"empty file", "", std::nullopt},
      {"one byte", std::string(1, '\x2b'), std::nullopt},
      {"two bytes", std::string("\x2b\x00", 2), std::nullopt},
      {"one record", record(a, key_of(1)), key_of(1)},
      {"record and 20 stray bytes", record(a, key_of(2)) + std::string(20, '\x7f'), key_of(2)},
      {"empty name first", record("", key_of(9)) + record(a, key_of(3)), key_of(3)},
      {"later record wins", record(a, key_of(4)) + record("tenant:" + kB, key_of(8)) + record(a, key_of(5)),
       key_of(5)},
      {"record cut inside its key", record(a, key_of(6)).substr(0, 60), std::nullopt},
      {"length past the end", std::string("\xff\xff", 2) + record(a, key_of(7)), std::nullopt},
  };
  // Each case replaces the file and opens a new store, so the key can come only from the bytes
  // just written. The cut record keeps 60 of 77 bytes: the length, the name and 15 bytes of the
  // key. The length ff ff announces a name of 65535 bytes, far more than follows it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(file(), c.data);
    auto store = Keystore::open(dir.string());
    auto key = store->get_or_create_tenant_key(kA);
    ASSERT_TRUE(key) << key.error().text();
    auto now = read_all(file());
    if (c.expected) {
      EXPECT_EQ(*key, *c.expected);
      EXPECT_EQ(now, c.data) << "looking up a known key must not rewrite the file";
      continue;
    }
    // A new key: the file now holds just that record, the partial bytes dropped.
    EXPECT_EQ(now, record(a, *key));
  }
  // Complete records of other names are kept when a key is added.
  write_all(file(), record("", key_of(9)) + record("tenant:" + kB, key_of(8)) + std::string(5, '\0'));
  // The five zero bytes at the end read as an empty name whose key is missing, so they are
  // dropped. The two complete records stay and the new one for A makes three.
  ASSERT_TRUE(Keystore::open(dir.string())->get_or_create_tenant_key(kA));
  auto recs = records_of(read_all(file()));
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs.at(""), key_of(9));
  EXPECT_EQ(recs.at("tenant:" + kB), key_of(8));
}

TEST_F(KeystoreTest, NewKeysAreSavedInTheRecordLayoutAndSurviveARestart) {
  const fs::path data_dir = dir / "data";  // made by the store
  Key a1, a2, b;
  {
    auto store = Keystore::open(data_dir.string());
    EXPECT_EQ(store->path(), (data_dir / "keys.dat").string());
    a1 = *store->get_or_create_tenant_key(kA);
    // The second call must return the key the first one made, not make another.
    a2 = *store->get_or_create_tenant_key(kA);
    EXPECT_EQ(a1, a2);
    std::string one = read_all(data_dir / "keys.dat");
    // 34 bytes for the length field and the key, plus the 43-byte name.
    ASSERT_EQ(one.size(), 34u + 43u);
    EXPECT_EQ(one, record("tenant:" + kA, a1));
    b = *store->get_or_create_tenant_key(kB);
    EXPECT_NE(a1, b);
  }
  auto recs = records_of(read_all(data_dir / "keys.dat"));
  EXPECT_EQ(recs, (std::map<std::string, Key>{{"tenant:" + kA, a1}, {"tenant:" + kB, b}}));

  struct stat st{};
  ASSERT_EQ(::stat((data_dir / "keys.dat").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the owner alone may read and
  // write the file, or enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entries(data_dir), std::set<std::string>{"keys.dat"}) << "no temporary file may be left";

  // The first store is gone at the end of its block, so these keys must come from the file.
  auto restarted = Keystore::open(data_dir.string());
  EXPECT_EQ(*restarted->get_or_create_tenant_key(kA), a1);
  EXPECT_EQ(*restarted->get_or_create_tenant_key(kB), b);
}

TEST_F(KeystoreTest, ConcurrentNewTenantsAllReachTheFile) {
  auto store = Keystore::open(dir.string());
  std::vector<std::string> tenants;
  // Counting from 10 to 25 keeps the suffix at two digits, so each id has the usual 36 characters.
  for (int i = 0; i < 16; ++i) tenants.push_back("00000000-0000-4000-8000-0000000000" + std::to_string(10 + i));
  // Two slots per tenant: threads i and i + 16 ask for the same one and race to create its key.
  // Each thread writes its own slot, so the vector needs no lock.
  std::vector<Key> got(tenants.size() * 2);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = *store->get_or_create_tenant_key(tenants[i % tenants.size()]); });
  }
  // The jthreads joined at the end of the block above, so the saves are finished. A save that
  // overwrote another thread's key would leave fewer than 16 records.
  auto recs = records_of(read_all(file()));
  ASSERT_EQ(recs.size(), tenants.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], got[i % tenants.size()]) << "one tenant got two keys";
    EXPECT_EQ(recs.at("tenant:" + tenants[i % tenants.size()]), got[i]);
  }
}

// A directory that cannot be written: the key works in memory, and the next successful save
// writes it too.
TEST_F(KeystoreTest, UnwritableDirectoryKeepsTheKeyInMemory) {
  // A regular file in the middle of the path makes creating the directory fail for root too, which
  // permission bits would not.
  const fs::path blocker = dir / "blocker";
  write_all(blocker, "a file where the data directory should be");
  auto store = Keystore::open((blocker / "data").string());

  auto first = store->get_or_create_tenant_key(kA);
  // The call that makes the key reports the failed save, yet the key is kept: the next call
  // returns it without an error.
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("IO error: ")) << first.error().text();
  auto second = store->get_or_create_tenant_key(kA);
  ASSERT_TRUE(second) << second.error().text();

  // The same store now finds its path usable. Saving B's new key must also write A's, which so far
  // exists only in memory.
  fs::remove(blocker);
  fs::create_directories(blocker / "data");
  auto b = store->get_or_create_tenant_key(kB);
  ASSERT_TRUE(b) << b.error().text();
  auto restarted = Keystore::open((blocker / "data").string());
  EXPECT_EQ(*restarted->get_or_create_tenant_key(kA), *second);
  EXPECT_EQ(*restarted->get_or_create_tenant_key(kB), *b);
}

// A key file that exists but cannot be read is never replaced: its keys may still be needed.
TEST_F(KeystoreTest, UnreadableFileIsNeverOverwritten) {
  struct Case {
    const char* what;
    // Puts an unreadable keys.dat at the path. The symlink names itself, so opening it never
    // reaches a file; the directory has an entry inside, so it is not empty.
    void (*make)(const fs::path&);
  } cases[] = {
      {"symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"no read permission",
       [](const fs::path& p) {
         write_all(p, record("tenant:x", key_of(1)));
         ::chmod(p.c_str(), 0200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "no read permission" && ::geteuid() == 0) continue;  // root reads anyway
    fs::remove_all(file());
    c.make(file());
    // symlink_status looks at the link itself; following the loop would fail.
    auto before = fs::symlink_status(file()).type();
    auto store = Keystore::open(dir.string());
    auto first = store->get_or_create_tenant_key(kA);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().text().starts_with("IO error: ")) << first.error().text();
    auto second = store->get_or_create_tenant_key(kA);
    ASSERT_TRUE(second);
    EXPECT_EQ(fs::symlink_status(file()).type(), before);
    EXPECT_EQ(entries(dir), std::set<std::string>{"keys.dat"});
    // Only the regular file has content to compare, and its mode 0200 must be opened up before the
    // test can read it.
    if (before == fs::file_type::regular) {
      ::chmod(file().c_str(), 0600);
      EXPECT_EQ(read_all(file()), record("tenant:x", key_of(1)));
    }
  }
}

// Leftovers of an interrupted save: a stale temporary file next to a good one is ignored, and a
// file cut short by a crash keeps its complete records when the next key is added.
TEST_F(KeystoreTest, InterruptedSaveLosesNoSavedKey) {
  const std::string good = record("tenant:" + kA, key_of(3));
  // The first 50 of 77 bytes hold B's length and name but just 5 bytes of its key, so that key is
  // lost and B gets a new one.
  write_all(file(), good + record("tenant:" + kB, key_of(4)).substr(0, 50));
  write_all(dir / "keys.dat.tmp-AbC123", std::string(40, '\x01'));

  auto store = Keystore::open(dir.string());
  EXPECT_EQ(*store->get_or_create_tenant_key(kA), key_of(3));
  auto b = store->get_or_create_tenant_key(kB);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*b, key_of(4));

  auto recs = records_of(read_all(file()));
  EXPECT_EQ(recs, (std::map<std::string, Key>{{"tenant:" + kA, key_of(3)}, {"tenant:" + kB, *b}}));
  // The stale temporary file is neither loaded nor deleted, and the save leaves none of its own.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"keys.dat", "keys.dat.tmp-AbC123"}));
  EXPECT_EQ(*Keystore::open(dir.string())->get_or_create_tenant_key(kB), *b);
}

}  // namespace
