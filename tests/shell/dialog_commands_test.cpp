// The file dialogs and the file write through the real dispatcher, with no window: the page
// round trip (request event, checked answer, grant), cancel, the grant check of write_file and
// a failed write that leaves the existing file as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "codec/json.h"
#include "shell/dialog_commands.h"
#include "shell/dispatcher.h"
#include "shell/file_grants.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string json_text(std::string_view text) { return codec::dump(codec::Json(std::string(text))); }

class DialogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("kv-dialog-{}-{}", ::getpid(), counter++);
    fs::create_directories(root / "home");
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", (root / "home").c_str(), 1);
    shell::register_dialog_commands(d);
    shell::set_page_dialog_wait(std::chrono::minutes(5));
    events = app.events().subscribe();
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // The next event of this name (others are skipped), or null after a few seconds.
  codec::Json next_event(std::string_view name) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = events->next(200ms);
      if (!frame) continue;
      std::string head = fmt::format("event: {}\ndata: ", name);
      if (frame->rfind(head, 0) != 0) continue;
      std::string data = frame->substr(head.size());
      return codec::Json::parse(data.substr(0, data.find('\n')));
    }
    return nullptr;
  }

  // Starts a dialog command; the reply arrives in the future once a page answers.
  std::future<shell::Reply> start(std::string command, std::string args) {
    return std::async(std::launch::async, [this, command, args] { return d.call(command, args); });
  }

  shell::Reply answer(std::int64_t id, const codec::Json& path) {
    return d.call("dialog_answer", codec::dump(codec::Json{{"id", id}, {"path", path}}));
  }

  shell::Reply write(const fs::path& path, std::string_view bytes) {
    codec::Json data = codec::Json::array();
    for (unsigned char c : bytes) data.push_back(c);
    return d.call("plugin:fs|write_file", codec::dump(codec::Json{{"path", path.string()}, {"data", data}}));
  }

  static inline int counter = 0;
  fs::path root;
  std::optional<std::string> saved_home;
  shell::App app{4};
  shell::Dispatcher d{app};
  std::shared_ptr<shell::EventHub::Subscription> events;
};

TEST_F(DialogCommandsTest, SaveThroughThePageGrantsTheCheckedPathForWriting) {
  fs::create_directories(root / "home" / "Documents");
  fs::create_directories(root / "out" / "sub");
  auto reply = start("plugin:dialog|save",
                     R"({"options":{"title":"Save Claimed Leads Export","defaultPath":"leads.csv",)"
                     R"("filters":[{"name":"CSV Files","extensions":["csv"]}]}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  auto id = request["id"].get<std::int64_t>();
  EXPECT_EQ(request["kind"], "save");
  EXPECT_EQ(codec::dump(request["options"]),
            R"({"title":"Save Claimed Leads Export","defaultPath":"leads.csv","filters":[{"name":"CSV Files","extensions":["csv"]}]})");
  EXPECT_EQ(request["defaultFolder"], (root / "home" / "Documents").string());
  EXPECT_EQ(d.call("dialog_pending", "{}").body, codec::dump(request));

  // Bad answers are refused with a text and leave the dialog open.
  struct Case {
    std::string path, error;
  } refused[] = {
      {"", "No file path was given"},
      {"out/leads.csv", "out/leads.csv is not an absolute path"},
      {(root / "missing" / "leads.csv").string(), fmt::format("The folder {} does not exist", (root / "missing").string())},
      {(root / "out" / "sub").string(), fmt::format("{} is a folder", (root / "out" / "sub").string())},
      {(root / "out").string() + "/", fmt::format("{}/ is a folder", (root / "out").string())},
      {"/dev/null", "/dev/null is not a regular file"},
  };
  for (const auto& c : refused) {
    auto r = answer(id, c.path);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.body, json_text(c.error)) << c.path;
  }
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);

  // An existing file is replaced only once the page confirms it.
  fs::path target = root / "out" / "leads.csv";
  write_all(target, "old content that is longer");
  auto exists = answer(id, (root / "out" / "." / "leads.csv").string());
  EXPECT_EQ(exists.body, R"("exists")");
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  auto accepted = d.call("dialog_answer", codec::dump(codec::Json{{"id", id}, {"path", (root / "out" / "." / "leads.csv").string()}, {"replace", true}}));
  EXPECT_TRUE(accepted.ok) << accepted.body;
  EXPECT_EQ(accepted.body, "null");
  auto saved = reply.get();
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, json_text(target.string()));
  EXPECT_EQ(next_event("dialog:closed")["id"], id);
  EXPECT_EQ(d.call("dialog_pending", "{}").body, "null");

  // A second answer for the same request changes nothing.
  EXPECT_TRUE(answer(id, (root / "out" / "other.csv").string()).ok);
  auto other = write(root / "out" / "other.csv", "x");
  EXPECT_FALSE(other.ok);

  // The granted path is written, replacing what was there.
  auto written = write(target, std::string("a,b\n\0\xff", 6));
  ASSERT_TRUE(written.ok) << written.body;
  EXPECT_EQ(read_all(target), std::string("a,b\n\0\xff", 6));
}

TEST_F(DialogCommandsTest, CancelAnswersNullAndGrantsNothing) {
  auto reply = start("plugin:dialog|save", R"({"options":{"defaultPath":"letter.docx"}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["defaultFolder"], (root / "home").string());  // no Documents folder
  EXPECT_TRUE(answer(request["id"].get<std::int64_t>(), nullptr).ok);
  auto r = reply.get();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(next_event("dialog:closed")["id"], request["id"]);

  fs::path suggested = root / "home" / "letter.docx";
  auto refused = write(suggested, "PK");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, json_text(fmt::format("The file {} was not chosen in a save dialog", suggested.string())));
  EXPECT_FALSE(fs::exists(suggested));

  // With no page listening the dialog is refused at once.
  events->close();
  EXPECT_EQ(d.call("plugin:dialog|save", "{}").body, json_text("No page is open to show the file dialog"));
}

TEST_F(DialogCommandsTest, WriteRefusesUngrantedAndBadArguments) {
  fs::path target = root / "never-chosen.txt";
  write_all(target, "keep");
  auto r = write(target, "overwritten");
  EXPECT_EQ(r.body, json_text(fmt::format("The file {} was not chosen in a save dialog", target.string())));
  EXPECT_EQ(read_all(target), "keep");

  struct Case {
    std::string args, reply;
  } cases[] = {
      {R"({"path":"","data":[]})", R"("No file path was given")"},
      {R"({"path":"/tmp/x","data":[256]})", ""},
      {R"({"data":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto reply = d.call("plugin:fs|write_file", c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    if (!c.reply.empty()) EXPECT_EQ(reply.body, c.reply);
  }
  // Operations the pages do not use stay refused.
  EXPECT_EQ(d.call("plugin:fs|read_file", R"({"path":"/etc/hostname"})").body, R"("Command plugin:fs|read_file not found")");
  EXPECT_EQ(d.call("plugin:fs|remove", R"({"path":"/tmp/x"})").body, R"("Command plugin:fs|remove not found")");
}

TEST_F(DialogCommandsTest, AFailedWriteLeavesTheExistingFileUntouched) {
  fs::path target = root / "kept.csv";
  shell::file_grants().grant(target);
  write_all(target, "the earlier export");

  // The file system refuses the write half-way: a file-size limit below the content's size.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write(target, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find(fmt::format("Could not write {}", target.string())), std::string::npos) << r.body;
  EXPECT_EQ(read_all(target), "the earlier export");

  // A replacing file dropped before commit leaves no trace either.
  {
    auto file = shell::ReplacingFile::open(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  EXPECT_EQ(read_all(target), "the earlier export");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 2u);  // home and kept.csv
}

TEST_F(DialogCommandsTest, OpenAcceptsOnlyAnExistingFileAndGrantsNoWrite) {
  fs::path file = root / "names.csv";
  write_all(file, "name,gender\n");
  EXPECT_EQ(d.call("plugin:dialog|open", R"({"options":{"multiple":true}})").body,
            R"("Choosing several files at once is not supported")");
  auto reply = start("plugin:dialog|open",
                     R"({"options":{"multiple":false,"directory":false,"filters":[{"name":"CSV","extensions":["csv"]}]}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["kind"], "open");
  auto missing = answer(request["id"].get<std::int64_t>(), (root / "absent.csv").string());
  EXPECT_EQ(missing.body, json_text(fmt::format("The file {} does not exist", (root / "absent.csv").string())));
  EXPECT_EQ(answer(request["id"].get<std::int64_t>(), root.string()).body, json_text(fmt::format("{} is a folder", root.string())));
  EXPECT_TRUE(answer(request["id"].get<std::int64_t>(), file.string()).ok);
  EXPECT_EQ(reply.get().body, json_text(file.string()));
  EXPECT_FALSE(write(file, "x").ok);
  EXPECT_EQ(read_all(file), "name,gender\n");
}

TEST_F(DialogCommandsTest, ANewerRequestOrSilenceEndsTheOpenOne) {
  auto first = start("plugin:dialog|save", R"({"options":{"defaultPath":"a.csv"}})");
  auto one = next_event("dialog:request");
  auto second = start("plugin:dialog|save", R"({"options":{"defaultPath":"b.csv"}})");
  EXPECT_EQ(next_event("dialog:closed")["id"], one["id"]);
  EXPECT_EQ(first.get().body, "null");
  auto two = next_event("dialog:request");
  EXPECT_EQ(two["options"]["defaultPath"], "b.csv");
  // The superseded id no longer answers anything.
  EXPECT_TRUE(answer(one["id"].get<std::int64_t>(), (root / "a.csv").string()).ok);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(answer(two["id"].get<std::int64_t>(), nullptr).ok);
  EXPECT_EQ(second.get().body, "null");

  // No page answers: null after the wait.
  shell::set_page_dialog_wait(300ms);
  auto silent = start("plugin:dialog|save", "{}");
  auto three = next_event("dialog:request");
  EXPECT_EQ(silent.get().body, "null");
  EXPECT_EQ(next_event("dialog:closed")["id"], three["id"]);
}

}  // namespace
