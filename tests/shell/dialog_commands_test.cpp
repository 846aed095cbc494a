// The file dialogs and the file write through the real dispatcher, with no window: the page
// round trip (request event, checked answer, grant), cancel, the grant check of write_file and
// a failed write that leaves the existing file as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "shell/host.h"
#include "support/host_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty text, the same as an empty file. Binary mode
// keeps the bytes as they are.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of an existing file. The stream closes on return, so the text is in the
// file before the next step of a test.
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Command replies are JSON texts, so an expected message or path needs its quotes and escapes
// before it can be compared.
std::string json_text(std::string_view text) { return codec::dump(codec::Json(std::string(text))); }

// Each test gets its own folder, with HOME pointing inside it, and listens to events in the way a
// page does. The dispatcher is built on the app and is declared after it, so it is destroyed
// first.
class DialogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter the tests within one run.
    root = fs::temp_directory_path() / fmt::format("kv-dialog-{}-{}", ::getpid(), counter++);
    fs::create_directories(root / "home");
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", (root / "home").c_str(), 1);
    shell::register_dialog_commands(d);
    // Far longer than any answer here takes, yet a dialog a failing test leaves open ends in
    // seconds rather than the product's minutes.
    shell::set_page_dialog_wait(15s);
    // The subscription stands for an open page. It has to exist before a dialog starts, because
    // without a listener the dialog is refused at once.
    events = app.events().subscribe();
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    // The error code overloads keep a failed clean-up from throwing. The owner's rights are put
    // back first so that the folder can be removed.
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // The next event of this name (others are skipped), or null after a few seconds.
  codec::Json next_event(std::string_view name) {
    // Skipped events are used up, so a test has to ask for events in the order they are sent.
    // Waiting for dialog:closed would swallow a dialog:request that came before it.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = events->next(200ms);
      if (!frame) continue;
      // A frame is an event line followed by a data line; the JSON sits on that one line, up to
      // the next newline.
      std::string head = fmt::format("event: {}\ndata: ", name);
      if (frame->rfind(head, 0) != 0) continue;
      std::string data = frame->substr(head.size());
      return codec::Json::parse(data.substr(0, data.find('\n')));
    }
    return nullptr;
  }

  // Starts a dialog command; the reply arrives in the future once a page answers.
  std::future<shell::Reply> start(std::string command, std::string args) {
    // The call blocks until the dialog ends, so it runs on its own thread with its own copies of
    // the arguments. The future waits for that thread when it is destroyed, so a test that stops
    // early does not leave a call running on a fixture that is gone.
    return std::async(std::launch::async, [this, command, args] { return d.call(command, args); });
  }

  // The page's answer to a request event, echoing its id and nonce.
  shell::Reply answer(const codec::Json& request, const codec::Json& path, bool replace = false) {
    // The path is passed as JSON so that null can stand for cancel. Without replace, an answer
    // that names an existing file is not accepted yet.
    return d.call("dialog_answer", codec::dump(codec::Json{
                                       {"id", request["id"]}, {"nonce", request["nonce"]}, {"path", path}, {"replace", replace}}));
  }

  shell::Reply write(const fs::path& path, std::string_view bytes) {
    codec::Json data = codec::Json::array();
    // Going through unsigned char turns the byte 0xff into 255; a signed char would give -1, which
    // is no byte value.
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
  // next_event returns null when nothing came, so the test stops here instead of reading keys from
  // it.
  ASSERT_TRUE(request.is_object());
  auto id = request["id"].get<std::int64_t>();
  EXPECT_EQ(request["kind"], "save");
  EXPECT_EQ(codec::dump(request["options"]),
            R"({"title":"Save Claimed Leads Export","defaultPath":"leads.csv","filters":[{"name":"CSV Files","extensions":["csv"]}]})");
  EXPECT_EQ(request["defaultFolder"], (root / "home" / "Documents").string());
  // While the dialog is open, dialog_pending returns the same object that the event carried, nonce
  // included.
  EXPECT_EQ(d.call("dialog_pending", "{}").body, codec::dump(request));

  // Bad answers are refused with a text and leave the dialog open.
  struct Case {
    // The table holds nothing but texts; the folders, links and files that some rows name are made
    // below, before the first answer is sent.
    std::string path, error;
  } refused[] = {
      {"", "No file path was given"},
      {"out/leads.csv", "out/leads.csv is not an absolute path"},
      {(root / "missing" / "leads.csv").string(), fmt::format("The folder {} does not exist", (root / "missing").string())},
      {(root / "out" / "sub").string(), fmt::format("{} is a folder", (root / "out" / "sub").string())},
      {(root / "out").string() + "/", fmt::format("{}/ is a folder", (root / "out").string())},
      {"/dev/null", "/dev/null does not end in .csv"},
      {(root / "out" / "leads.txt").string(), fmt::format("{} does not end in .csv", (root / "out" / "leads.txt").string())},
      {(root / "out" / "leads").string(), fmt::format("{} does not end in .csv", (root / "out" / "leads").string())},
      {(root / "out" / ".leads.csv").string(), fmt::format("{} is hidden or in a hidden folder", (root / "out" / ".leads.csv").string())},
      {(root / "home" / ".ssh" / "keys.csv").string(),
       fmt::format("{} is hidden or in a hidden folder", (root / "home" / ".ssh" / "keys.csv").string())},
      {(root / "theirs" / "leads.csv").string(), fmt::format("The folder {} belongs to another user", (root / "theirs").string())},
      {(root / "out" / "their.csv").string(), fmt::format("{} belongs to another user", (root / "out" / "their.csv").string())},
      {(root / "out" / "pipe.csv").string(), fmt::format("{} is not a regular file", (root / "out" / "pipe.csv").string())},
      // Visibly named links into a hidden folder, or into a folder inside one.
      {(root / "out" / "keys" / "id.csv").string(),
       fmt::format("{} is hidden or in a hidden folder", (root / "out" / "keys" / "id.csv").string())},
      {(root / "out" / "settings" / "app.csv").string(),
       fmt::format("{} is hidden or in a hidden folder", (root / "out" / "settings" / "app.csv").string())},
  };
  // Each of these is set up to break one rule. The links have visible names and lead to hidden
  // folders, so the check has to follow the link and look at the real path.
  fs::create_directories(root / "home" / ".ssh");
  fs::create_directories(root / "home" / ".config" / "app");
  fs::create_directory_symlink(root / "home" / ".ssh", root / "out" / "keys");
  fs::create_directory_symlink(root / "home" / ".config" / "app", root / "out" / "settings");
  fs::create_directories(root / "theirs");
  // Giving a file to another user needs root rights on Linux, so without them the test stops here.
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  write_all(root / "out" / "their.csv", "x");
  ASSERT_EQ(::chown((root / "out" / "their.csv").c_str(), 65534, 65534), 0);
  // The pipe has the right ending, owner and folder, which leaves its file type as the reason to
  // refuse it.
  ASSERT_EQ(::mkfifo((root / "out" / "pipe.csv").c_str(), 0600), 0);
  for (const auto& c : refused) {
    auto r = answer(request, c.path);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.body, json_text(c.error)) << c.path;
  }
  // An answer without the request's nonce, or with another, is refused and grants nothing.
  for (const codec::Json& nonce : {codec::Json(nullptr), codec::Json("0123"), codec::Json(std::string(32, 'a'))}) {
    auto r = d.call("dialog_answer", codec::dump(codec::Json{{"id", id}, {"nonce", nonce}, {"path", (root / "out" / "n.csv").string()}}));
    EXPECT_EQ(r.body, json_text("The answer does not belong to the open file dialog")) << codec::dump(nonce);
  }
  EXPECT_EQ(request["nonce"].get<std::string>().size(), 32u);
  // After all the refused answers the save call is still waiting, so none of them ended the
  // dialog.
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);

  // An existing file is replaced only once the page confirms it.
  fs::path target = root / "out" / "leads.csv";
  // The old text is longer than the six bytes written later, so a write that did not drop the old
  // content would leave its tail visible.
  write_all(target, "old content that is longer");
  // The "." in the path is removed by the check: the saved reply below names the plain target
  // path, and that is the path to write to.
  auto exists = answer(request, (root / "out" / "." / "leads.csv").string());
  EXPECT_EQ(exists.body, R"("exists")");
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  auto accepted = answer(request, (root / "out" / "." / "leads.csv").string(), true);
  EXPECT_TRUE(accepted.ok) << accepted.body;
  EXPECT_EQ(accepted.body, "null");
  auto saved = reply.get();
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, json_text(target.string()));
  EXPECT_EQ(next_event("dialog:closed")["id"], id);
  EXPECT_EQ(d.call("dialog_pending", "{}").body, "null");

  // A second answer for the same request changes nothing.
  EXPECT_TRUE(answer(request, (root / "out" / "other.csv").string()).ok);
  auto other = write(root / "out" / "other.csv", "x");
  EXPECT_FALSE(other.ok);

  // The granted path is written once, replacing what was there; then the grant is over.
  auto written = write(target, std::string("a,b\n\0\xff", 6));
  ASSERT_TRUE(written.ok) << written.body;
  EXPECT_EQ(read_all(target), std::string("a,b\n\0\xff", 6));
  // The first write used up the grant, so writing the same path again takes a new dialog.
  EXPECT_EQ(write(target, "again").body, json_text(fmt::format("The file {} was not chosen in a save dialog", target.string())));
  EXPECT_EQ(read_all(target), std::string("a,b\n\0\xff", 6));
}

TEST_F(DialogCommandsTest, TheGrantWritesIntoTheFolderChosenEvenWhenALinkIsSwappedIn) {
  fs::create_directories(root / "chosen");
  fs::create_directories(root / "elsewhere");
  auto reply = start("plugin:dialog|save", R"({"options":{"defaultPath":"out.csv"}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  ASSERT_TRUE(answer(request, (root / "chosen" / "out.csv").string()).ok);
  ASSERT_EQ(reply.get().body, json_text((root / "chosen" / "out.csv").string()));
  // After the answer the folder is moved away and a link to another folder takes its name.
  fs::rename(root / "chosen", root / "moved");
  fs::create_directory_symlink(root / "elsewhere", root / "chosen");
  // The write uses the path as the user chose it, but that name now leads elsewhere. The rows must
  // arrive in the moved folder, so the grant has to be tied to the folder itself and not look the
  // name up again.
  auto r = write(root / "chosen" / "out.csv", "rows");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_all(root / "moved" / "out.csv"), "rows");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(DialogCommandsTest, ANewFileFollowsTheUmaskAndAReplacedFileKeepsItsMode) {
  struct Case {
    std::string name;
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  } cases[] = {
      {"new-022.csv", 022, std::nullopt, 0644},
      {"new-077.csv", 077, std::nullopt, 0600},
      {"new-002.csv", 002, std::nullopt, 0664},
      {"private.csv", 022, 0600, 0600},
      {"shared.csv", 077, 0664, 0664},
  };
  for (const auto& c : cases) {
    fs::path target = root / c.name;
    if (c.existing) {
      write_all(target, "old");
      // Set explicitly, since the mode that write_all leaves depends on the umask of the test run.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    // The grant is made directly, without a dialog, because only the write is tested here.
    shell::file_grants().grant(target);
    // The umask belongs to the whole process, so it is put back right after the write and before a
    // check can leave the test.
    mode_t saved = ::umask(c.umask);
    auto r = write(target, "new");
    ::umask(saved);
    ASSERT_TRUE(r.ok) << r.body;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the bits for the file type and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(read_all(target), "new") << c.name;
  }
}

TEST_F(DialogCommandsTest, CancelAnswersNullAndGrantsNothing) {
  auto reply = start("plugin:dialog|save", R"({"options":{"defaultPath":"letter.docx"}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["defaultFolder"], (root / "home").string());  // no Documents folder
  // A null path is the page's cancel: it is a valid answer, and the save call returns null instead
  // of an error.
  EXPECT_TRUE(answer(request, nullptr).ok);
  auto r = reply.get();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(next_event("dialog:closed")["id"], request["id"]);

  // The suggested name by itself gives no right to write; that comes from an accepted answer.
  fs::path suggested = root / "home" / "letter.docx";
  auto refused = write(suggested, "PK");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, json_text(fmt::format("The file {} was not chosen in a save dialog", suggested.string())));
  EXPECT_FALSE(fs::exists(suggested));

  // With no page listening the dialog is refused at once.
  events->close();
  // Called on the test's own thread, without start, because the refusal comes back without waiting
  // for an answer.
  EXPECT_EQ(d.call("plugin:dialog|save", "{}").body, json_text("No page is open to show the file dialog"));
}

TEST_F(DialogCommandsTest, WriteRefusesUngrantedAndBadArguments) {
  fs::path target = root / "never-chosen.txt";
  write_all(target, "keep");
  auto r = write(target, "overwritten");
  EXPECT_EQ(r.body, json_text(fmt::format("The file {} was not chosen in a save dialog", target.string())));
  EXPECT_EQ(read_all(target), "keep");

  struct Case {
    // An empty reply in the table means that the call must fail but its wording is left open. 256
    // is one more than a byte can hold.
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
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the command can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The content is 1 MiB against a limit of 64 KiB, so the failure comes after part of it could be
  // written.
  auto r = write(target, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The checks wait until the limit and the signal handler are back as they were, so that the
  // test's own output and later tests are not affected.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find(fmt::format("Could not write {}", target.string())), std::string::npos) << r.body;
  EXPECT_EQ(read_all(target), "the earlier export");

  // A replacing file dropped before commit leaves no trace either.
  {
    // The inner block ends without a commit, so the destructor has to discard what was written.
    auto file = shell::ReplacingFile::open(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  EXPECT_EQ(read_all(target), "the earlier export");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename());
  // A temporary file left beside the target by either attempt would be a third entry.
  EXPECT_EQ(left.size(), 2u);  // home and kept.csv
}

TEST_F(DialogCommandsTest, OpenAcceptsOnlyAnExistingFileAndGrantsNoWrite) {
  fs::path file = root / "names.csv";
  write_all(file, "name,gender\n");
  // Asking for several files is refused before a dialog opens, so the call returns without an
  // answer from a page.
  EXPECT_EQ(d.call("plugin:dialog|open", R"({"options":{"multiple":true}})").body,
            R"("Choosing several files at once is not supported")");
  auto reply = start("plugin:dialog|open",
                     R"({"options":{"multiple":false,"directory":false,"filters":[{"name":"CSV","extensions":["csv"]}]}})");
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["kind"], "open");
  auto missing = answer(request, (root / "absent.csv").string());
  EXPECT_EQ(missing.body, json_text(fmt::format("The file {} does not exist", (root / "absent.csv").string())));
  EXPECT_EQ(answer(request, root.string()).body, json_text(fmt::format("{} is a folder", root.string())));
  // The missing file and the folder were refused with the dialog still open, so the same request
  // can take this valid answer.
  EXPECT_TRUE(answer(request, file.string()).ok);
  EXPECT_EQ(reply.get().body, json_text(file.string()));
  // Choosing a file to open gives no right to change it; the write is refused and the content
  // stays.
  EXPECT_FALSE(write(file, "x").ok);
  EXPECT_EQ(read_all(file), "name,gender\n");
}

TEST_F(DialogCommandsTest, ANewerRequestOrSilenceEndsTheOpenOne) {
  auto first = start("plugin:dialog|save", R"({"options":{"defaultPath":"a.csv"}})");
  auto one = next_event("dialog:request");
  auto second = start("plugin:dialog|save", R"({"options":{"defaultPath":"b.csv"}})");
  // The old dialog is closed before the new request is announced. next_event depends on that
  // order, since it would skip a request that came first.
  EXPECT_EQ(next_event("dialog:closed")["id"], one["id"]);
  // To its caller a superseded dialog looks like a cancelled one: the reply is null.
  EXPECT_EQ(first.get().body, "null");
  auto two = next_event("dialog:request");
  EXPECT_EQ(two["options"]["defaultPath"], "b.csv");
  // The superseded id no longer answers anything.
  EXPECT_TRUE(answer(one, (root / "a.csv").string()).ok);
  // The second dialog must still be waiting; had the answer with the old id reached it, it would
  // have ended.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(answer(two, nullptr).ok);
  EXPECT_EQ(second.get().body, "null");

  // No page answers: null after the wait.
  shell::set_page_dialog_wait(300ms);
  auto silent = start("plugin:dialog|save", "{}");
  auto three = next_event("dialog:request");
  EXPECT_EQ(silent.get().body, "null");
  EXPECT_EQ(next_event("dialog:closed")["id"], three["id"]);
}

// Through the loopback host: a page dialog whose call is gone (the page was reloaded) ends
// at once, is no longer pending and grants nothing when answered; one whose caller stays is
// answered on its connection.
TEST_F(DialogCommandsTest, APageDialogEndsWhenTheCallThatOpenedItIsGone) {
  auto started = shell::Host::start(d, app, {0, "test-token"});
  ASSERT_TRUE(started) << started.error().text;
  auto& host = **started;
  const std::string body = R"({"options":{"defaultPath":"gone.csv"}})";
  // The request is written by hand because the test has to drop the connection while the call is
  // still waiting. %7C is the escaped "|" of the command name, and Content-Length has to match the
  // body.
  const std::string call = fmt::format(
      "POST /ipc/plugin:dialog%7Csave HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer test-token\r\n"
      "Content-Length: {}\r\n\r\n{}",
      host.port(), body.size(), body);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(host.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a broken connection into an error here instead of a signal that would end
  // the process.
  ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  auto request = next_event("dialog:request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(d.call("dialog_pending", "{}").body, codec::dump(request));
  ::close(fd);
  // next_event gives up after 5 s, while an unanswered dialog lasts 15 s, so this event must come
  // from the lost connection and not from the end of the wait.
  EXPECT_EQ(next_event("dialog:closed"), (codec::Json{{"id", request["id"]}}));
  EXPECT_EQ(d.call("dialog_pending", "{}").body, "null");
  const fs::path chosen = root / "home" / "gone.csv";
  // An answer to the ended dialog gets a plain null, as one to an answered dialog does, and the
  // write after it proves that no grant was made.
  EXPECT_EQ(answer(request, chosen.string()).body, "null");
  EXPECT_EQ(write(chosen, "x").body, json_text(fmt::format("The file {} was not chosen in a save dialog", chosen.string())));

  test_support::HostClient client(host.port(), "test-token");
  // The lambda refers to client and body by reference. Both are declared before the future, so
  // they are still there when it waits for its thread.
  auto reply = std::async(std::launch::async, [&] { return client.call("plugin:dialog|save", body); });
  auto again = next_event("dialog:request");
  ASSERT_TRUE(again.is_object());
  EXPECT_TRUE(answer(again, chosen.string()).ok);
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, codec::dump(codec::Json(chosen.string())));
  // The same path was refused above; the answer to the second dialog is what allows this write.
  EXPECT_TRUE(write(chosen, "x").ok);
}

}  // namespace
