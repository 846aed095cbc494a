// The signed update channel: version order, the manifest, minisign signatures made by the real
// tool, and a self-contained executable replaced by a running process from a local HTTPS server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "codec/json.h"
#include "crypto/base64.h"
#include "shell/updater.h"
#include "support/host_client.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace shell::updater;
using test_support::read_text_file;

namespace {

// Built from this source file's own path: three parents up from
// tests/shell/updater/updater_test.cpp is tests, so the result is
// tests/support/update_server/server.mjs. Moving this file to another depth means changing the
// number of parent_path() calls.
const fs::path kServer = fs::path(__FILE__).parent_path().parent_path().parent_path() / "support/update_server/server.mjs";

// Replaces whatever the file held, which the tampering test and the repeated manifests rely on.
// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// step, often minisign or the server, reads the full text. The parent folder has to exist already.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes the whole text of a minisign file, comment lines included, not just the key or signature
// inside it. This is the form the tests put in the manifest and in the app's public key variable.
std::string wrap(const std::string& text) { return crypto::base64_encode(bytes_of(text)); }

// A temporary folder with a minisign key pair, removed at the end.
struct SigningKit {
  fs::path dir;
  std::string log;

  // The test's name and the process id keep kits of different tests and of parallel runs apart;
  // remove_all clears what an earlier process with the same id may have left. `log` is set before
  // make_key() because that call hands it to minisign. The check is an EXPECT since an ASSERT
  // returns from its function, which a constructor does not allow.
  explicit SigningKit(const std::string& name) {
    dir = fs::temp_directory_path() / fmt::format("kv-update-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    log = (dir / "minisign.log").string();
    EXPECT_TRUE(make_key("key")) << read_text_file(log);
  }
  ~SigningKit() { fs::remove_all(dir); }

  // -W makes a key pair without a password, so minisign does not stop to ask for one. The name
  // picks the file pair, so one kit can hold several keys, as the signature test does with "key"
  // and "other".
  bool make_key(const std::string& name) {
    return test_support::run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
                              (dir / (name + ".key")).string()},
                             log);
  }
  std::string public_key(const std::string& name = "key") { return read_text_file((dir / (name + ".pub")).string()); }

  // The signature text of `file` (prehashed unless `legacy`) with this trusted comment.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& key = "key",
                   const std::string& comment = "kestrelvane test release") {
    // The signature file has the same name for each signing of the same file, so a second call
    // overwrites the first one's output. Callers therefore keep the returned text and never go
    // back to the .minisig file.
    std::vector<std::string> args{"minisign", "-S", "-W", "-s", (dir / (key + ".key")).string(), "-m", file.string(),
                                  "-x", file.string() + ".minisig", "-t", comment};
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(test_support::run(args, log)) << read_text_file(log);
    return read_text_file(file.string() + ".minisig");
  }
};

TEST(UpdateVersions, OrderLikeSemanticVersions) {
  // Numbers compare as numbers (1.17.10 is above 1.17.9, beta.2 below beta.10), a pre-release
  // sorts below its release, and a word ranks above a number in the pre-release part (alpha above
  // 1). A leading v and anything after + make no difference. Text that is no version sorts below
  // 0.0.1 instead of failing. The result has to be exactly -1, 0 or 1.
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.18.0", "1.17.1", 1},       {"1.17.1", "1.17.1", 0},        {"1.17.0", "1.17.1", -1},
      {"1.17.10", "1.17.9", 1},      {"2.0.0", "1.99.99", 1},        {"v1.18.0", "1.18.0", 0},
      {"1.18.0-beta.1", "1.18.0", -1}, {"1.18.0-beta.2", "1.18.0-beta.10", -1},
      {"1.18.0-alpha", "1.18.0-1", 1}, {"1.18.0-rc", "1.17.1", 1},   {"1.18.0+build.5", "1.18.0", 0},
      {"not a version", "0.0.1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, OffersOnlyStrictlyNewerVersionsForThisPlatform) {
  // The Windows entry is there in each manifest, so with_platform = false gives a list that has
  // entries but none for Linux, rather than an empty one.
  auto manifest = [](std::string version, bool with_platform = true) {
    codec::Json m = {{"version", version}, {"notes", "Faster exports"}, {"pub_date", "2026-12-01T00:00:00Z"}};
    m["platforms"] = codec::Json::object();
    if (with_platform) m["platforms"]["linux-x86_64"] = {{"signature", "sig"}, {"url", "https://h/p"}};
    m["platforms"]["windows-x86_64"] = {{"signature", "x"}, {"url", "https://h/w"}};
    return codec::dump(m);
  };
  auto newer = parse_manifest(manifest("1.18.0"), "1.17.1");
  // The result has two layers: the outer one says whether the manifest could be read, the inner
  // one whether it offers an update. Both must hold here, and the message asks for an error only
  // when the outer layer failed.
  ASSERT_TRUE(newer && *newer) << (newer ? "" : newer.error().text);
  EXPECT_EQ((*newer)->version, "1.18.0");
  EXPECT_EQ((*newer)->url, "https://h/p");
  EXPECT_EQ((*newer)->notes, "Faster exports");

  // The same version, an older one and a pre-release of the running one (1.17.1-rc.1 sorts below
  // 1.17.1) are successes with an empty inner value, not errors.
  for (const char* v : {"1.17.1", "1.17.0", "1.17.1-rc.1"}) {
    auto r = parse_manifest(manifest(v), "1.17.1");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(*r) << v;
  }
  // No entry for this platform matters only when the version is newer.
  EXPECT_EQ(parse_manifest(manifest("1.18.0", false), "1.17.1").error().text,
            "The update manifest has no entry for linux-x86_64");
  EXPECT_TRUE(parse_manifest(manifest("1.17.1", false), "1.17.1"));
  // Text cut off in the middle and well-formed JSON without a version get different errors.
  EXPECT_EQ(parse_manifest("{\"version\":", "1.17.1").error().text, "The update manifest is not valid JSON");
  EXPECT_EQ(parse_manifest("{\"notes\":\"x\"}", "1.17.1").error().text, "The update manifest has no version");
}

TEST(UpdateManifest, FetchedOnlyOverHttpsOrFromLoopback) {
  for (const char* url : {"http://updates.example.com/updates/latest.json", "ftp://127.0.0.1/latest.json", "latest.json"}) {
    auto r = check({url, ""}, "1.17.1");
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text == "Update URLs must use https" || r.error().text == "Invalid update URL") << r.error().text;
  }
}

// No network, no such host or nothing listening: one plain sentence, with neither the
// transport's wording nor the address.
TEST(UpdateManifest, AServerThatCannotBeReachedIsSaidSoInPlainWords) {
  // Nothing listens on the first port, and names under .invalid are reserved so that they never
  // resolve. Both addresses carry a query string; comparing the whole error text below shows that
  // no part of the address ends up in it.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/latest.json?t=secret",
                                std::string("https://kv-no-such-host.invalid/updates/latest.json?t=secret")}) {
    SCOPED_TRACE(url);
    auto r = check({url, ""}, "1.17.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The update server could not be reached. Check the internet connection and try again.");
  }
}

TEST(UpdateSignature, VerifiesWhatTheSigningToolMade) {
  SigningKit kit("sig");
  ASSERT_TRUE(kit.make_key("other"));
  fs::path file = kit.dir / "package";
  write_file(file, "#!/bin/sh\necho new\n");
  auto data = bytes_of(read_text_file(file.string()));
  // Both signatures cover the same file with the same key and comment. The check that they differ
  // makes sure -l had an effect; otherwise the plain-signature cases would just repeat the
  // prehashed ones.
  std::string prehashed = kit.sign(file), legacy = kit.sign(file, true);
  ASSERT_NE(prehashed, legacy);

  auto key = parse_public_key(wrap(kit.public_key()));
  ASSERT_TRUE(key) << key.error().text;
  // Base64 turns each 3 bytes into 4 characters, so 152 characters are 38 groups: a key file of
  // 112 to 114 bytes. The whole file is wrapped, not the key line alone.
  EXPECT_EQ(wrap(kit.public_key()).size(), 152u);
  auto bare = parse_public_key(kit.public_key());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, key->key);

  EXPECT_TRUE(verify(*key, prehashed, data));
  EXPECT_TRUE(verify(*key, legacy, data));
  EXPECT_TRUE(verify(*key, wrap(prehashed), data)) << "signature wrapped in base64";

  auto tampered = data;
  // Flips the lowest bit of the last byte, the final newline, so the length stays the same and
  // only the content can give the change away.
  tampered.back() ^= 1;
  std::string comment_changed = prehashed;
  // "kestrelvane test" is 16 characters, so the comment goes from "kestrelvane test release" to
  // "kestrelvane release". The signature over the file is untouched; the refusal has to come from
  // the second signature, which covers the trusted comment.
  comment_changed.replace(comment_changed.find("kestrelvane test"), 16, "kestrelvane");
  auto other = parse_public_key(kit.public_key("other"));
  ASSERT_TRUE(other);
  // With the id copied over, comparing key ids finds no difference, so this case is refused only
  // if the signature itself is checked against the key. The plain `other` key covers the differing
  // id.
  auto other_same_id = *other;
  other_same_id.key_id = key->key_id;
  struct Case {
    const char* label;
    PublicKey key;
    std::string signature;
    std::vector<std::uint8_t> data;
  } refused[] = {
      {"tampered data", *key, prehashed, tampered},
      {"tampered data, plain signature", *key, legacy, tampered},
      {"changed trusted comment", *key, comment_changed, data},
      {"another key id", *other, prehashed, data},
      {"another key under the same id", other_same_id, prehashed, data},
      {"not a signature", *key, "hello", data},
  };
  for (const auto& c : refused) {
    auto r = verify(c.key, c.signature, c.data);
    ASSERT_FALSE(r) << c.label;
    // Each cause gives the same text, so the message does not tell which check failed.
    EXPECT_EQ(r.error().text, "The signature verification failed") << c.label;
  }
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nnot a key"));

  // The verified trusted comment is what the signing tool was given.
  auto release = kit.sign(file, false, "key", "timestamp:1765000000\tversion:1.18.0 platform:linux-x86_64");
  // On success verify() hands back the trusted comment, which is the kind of text
  // check_signed_release() takes. It must come through unchanged, the tab between fields included.
  auto comment = verify(*key, release, data);
  ASSERT_TRUE(comment) << comment.error().text;
  EXPECT_EQ(*comment, "timestamp:1765000000\tversion:1.18.0 platform:linux-x86_64");
}

TEST(UpdateSignature, TheTrustedCommentMustNameTheOfferedVersionAndPlatform) {
  // Fields may be split by tabs or spaces, stand in any order and have others around them, but
  // both version and platform must be there. Names match whole, so xversion: does not count. A
  // leading v on the offered version is ignored, while 1.18.00 does not pass for 1.18.0.
  struct Case {
    std::string comment, version;
    bool accepted;
  } cases[] = {
      {"version:1.18.0 platform:linux-x86_64", "1.18.0", true},
      {"timestamp:1765000000\tfile:kv.AppImage platform:linux-x86_64\tversion:1.18.0", "1.18.0", true},
      {"version:1.18.0 platform:linux-x86_64", "v1.18.0", true},
      {"version:1.2.0 platform:linux-x86_64", "1.18.0", false},
      {"version:1.18.0 platform:linux-aarch64", "1.18.0", false},
      {"version:1.18.0", "1.18.0", false},
      {"platform:linux-x86_64", "1.18.0", false},
      {"version:1.18.0-rc.1 platform:linux-x86_64", "1.18.0", false},
      {"version:1.18.00 platform:linux-x86_64", "1.18.0", false},
      {"xversion:1.18.0 platform:linux-x86_64", "1.18.0", false},
      {"kestrelvane 1.18.0 linux-x86_64", "1.18.0", false},
      {"", "1.18.0", false},
  };
  for (const auto& c : cases) {
    auto r = check_signed_release(c.comment, c.version);
    EXPECT_EQ(bool(r), c.accepted) << c.comment << " / " << c.version;
    if (!r) {
      EXPECT_EQ(r.error().text, "The update package is signed for another version or platform") << c.comment;
    }
  }
}

// A copy of the executable in a folder of its own (a self-contained installation), serving on a
// free port with the update channel pointed at a local HTTPS server.
class UpdateInstall : public ::testing::Test {
 protected:
  // The certificates come first because the server is started with their paths, and `base` is set
  // once the server is ready. If an ASSERT fails here, googletest skips the test body but still
  // runs TearDown(), which therefore has to cope with processes that were never started.
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("kv-update-install-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "site/updates");
    fs::create_directories(dir / "app");
    auto certs = test_support::make_test_certificates(dir.string());
    ASSERT_TRUE(certs) << certs.error().text;
    ca = certs->ca;
    // The server's port. This local hides the member `port`, which belongs to the app and is set
    // by start_app().
    int port = test_support::unused_port();
    std::string log = (dir / "server.log").string();
    server_pid = test_support::spawn({"node", kServer.string()},
                                     {"UPDATE_ROOT=" + (dir / "site").string(), "UPDATE_CERT=" + certs->cert,
                                      "UPDATE_KEY=" + certs->key, "PORT=" + std::to_string(port)},
                                     log);
    ASSERT_TRUE(test_support::wait_until_ready(server_pid, log, 200)) << read_text_file(log);
    base = "https://127.0.0.1:" + std::to_string(port);
    exe = dir / "app/kestrelvane-browser";
    const auto binary = test_support::built_executable();
    ASSERT_TRUE(binary) << binary.error().text;
    // The update replaces the file the app runs from, so each test works on its own copy and the
    // built executable stays as it is for the next one.
    fs::copy_file(*binary, exe);
  }
  void TearDown() override {
    // Both processes are stopped and reaped before the folder goes, since the app runs from it and
    // the server serves files out of it.
    stop_app();
    // The test for a positive pid matters: kill() with -1 would signal every process the user may
    // signal.
    if (server_pid > 0) {
      ::kill(server_pid, SIGTERM);
      ::waitpid(server_pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Overwrites the manifest, so a test can publish again while the app runs. The offered version
  // is 1.18.0 whatever the signature says, which lets a test pair it with a package signed for
  // another release. It has to stay above KV_VERSION, or the check offers nothing.
  void publish(const std::string& package_name, const std::string& signature) {
    codec::Json m = {{"version", "1.18.0"}, {"notes", "New build"}, {"pub_date", "2026-12-01T00:00:00Z"}};
    m["platforms"] = {{"linux-x86_64", {{"signature", wrap(signature)}, {"url", base + "/" + package_name}}}};
    write_file(dir / "site/updates/latest.json", codec::dump(m));
  }

  // Sets `port`, so a HostClient or EventReader is created after this call. Its ASSERT ends only
  // this function; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. SSL_CERT_FILE makes
  // the app accept the local server's certificate, and XDG_DATA_HOME keeps its data inside the
  // test folder.
  void start_app(const std::string& public_key) {
    port = test_support::unused_port();
    std::string log = (dir / "app.log").string();
    app_pid = test_support::spawn({exe.string(), "--serve"},
                                  {"KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=" + token,
                                   "KESTRELVANE_UPDATE_URL=" + base + "/updates/latest.json",
                                   "KESTRELVANE_UPDATE_PUBKEY=" + wrap(public_key), "SSL_CERT_FILE=" + ca,
                                   "XDG_DATA_HOME=" + (dir / "data").string()},
                                  log);
    // Waits up to about 10 seconds (200 rounds of 50 ms). The loop also ends when time runs out,
    // so the ASSERT after it decides whether the app really started.
    for (int i = 0; i < 200 && read_text_file(log).find("is serving on") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read_text_file(log).find("is serving on"), std::string::npos) << read_text_file(log);
  }
  void stop_app() {
    if (app_pid <= 0) return;
    ::kill(app_pid, SIGKILL);
    ::waitpid(app_pid, nullptr, 0);
    // Makes a second call do nothing: a test may stop the app itself, and TearDown() calls this
    // again. The old pid is already reaped and could belong to another process by then.
    app_pid = -1;
  }

  fs::path dir, exe;
  std::string ca, base, token = "update-test-token";
  int server_pid = -1, app_pid = -1, port = 0;
};

TEST_F(UpdateInstall, ValidUpdateReplacesTheExecutable) {
  SigningKit kit("valid");
  // Sent without a Content-Length, so the download starts with an unknown length.
  fs::path package = dir / "site/kestrelvane-1.18.0.chunked";
  write_file(package, "#!/bin/sh\necho kestrelvane-browser 1.18.0\n");
  // The trusted comment names the version and platform that publish() offers; without both the
  // install would be refused.
  publish(package.filename().string(), kit.sign(package, false, "key", "version:1.18.0 platform:linux-x86_64"));
  ASSERT_NO_FATAL_FAILURE(start_app(kit.public_key()));

  test_support::HostClient client(port, token);
  test_support::EventReader events(port, token);
  // The event stream must be connected before the install begins, or the Started event could pass
  // unseen.
  ASSERT_TRUE(events.wait_connected(std::chrono::seconds(5)));
  // The check has to come before the install: without a found update, download_and_install answers
  // that none is available.
  auto found = client.call("plugin:updater|check");
  ASSERT_EQ(found.status, 200) << found.body;
  auto update = codec::parse(found.body);
  ASSERT_TRUE(update && update->is_object()) << found.body;
  EXPECT_EQ(update->find("version")->as_string(), "1.18.0");
  EXPECT_EQ(update->find("currentVersion")->as_string(), KV_VERSION);
  EXPECT_EQ(update->find("body")->as_string(), "New build");

  auto installed = client.call("plugin:updater|download_and_install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  ASSERT_TRUE(events.wait_for("updater:download-progress", std::chrono::seconds(2)));
  // wait_for() is satisfied by the first progress event. The pause gives the others time to arrive
  // on their own connection before the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> seen;
  for (const auto& e : events.events())
    if (e.name == "updater:download-progress") seen.push_back(e.data);
  // The script is 42 bytes and arrives as one chunk, so there is a single Progress event with
  // chunkLength 42. A much larger package could arrive in several pieces and break this count.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(seen[1], fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", fs::file_size(package)));
  EXPECT_EQ(seen[2], R"({"event":"Finished"})");
  stop_app();

  // The next start runs the new executable.
  std::string out = (dir / "next.log").string();
  ASSERT_TRUE(test_support::run({exe.string()}, out));
  EXPECT_EQ(read_text_file(out), "kestrelvane-browser 1.18.0\n");
  // Mode 0755. The package was written as an ordinary file without execute permission, so the
  // installation has to set it.
  EXPECT_TRUE(fs::status(exe).permissions() == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec));
  // The folder held nothing but the executable at the start, so any other name is a temporary or
  // backup file of the installation.
  for (const auto& entry : fs::directory_iterator(dir / "app"))
    EXPECT_EQ(entry.path().filename(), "kestrelvane-browser") << "left behind: " << entry.path();
}

// "Restart Now" after an install: the same process, with the same arguments, runs the new file.
TEST_F(UpdateInstall, TheRestartAfterAnInstallRunsTheNewFile) {
  SigningKit kit("restart");
  fs::path package = dir / "site/kestrelvane-1.18.0";
  // The new version records the process it runs in and its arguments, then ends.
  write_file(package, "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$*\" > \"$(dirname \"$0\")/../ran\"\n");
  // The script finds its output file from its own path: installed as app/kestrelvane-browser, it
  // writes to `ran` in the test folder, one level up from app.
  publish(package.filename().string(), kit.sign(package, false, "key", "version:1.18.0 platform:linux-x86_64"));
  ASSERT_NO_FATAL_FAILURE(start_app(kit.public_key()));

  test_support::HostClient client(port, token);
  ASSERT_EQ(client.call("plugin:updater|check").status, 200);
  auto installed = client.call("plugin:updater|download_and_install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  auto restarted = client.call("plugin:process|restart");
  ASSERT_EQ(restarted.status, 200) << restarted.body;

  const int pid = app_pid;
  int status = 0;
  bool ended = false;
  // Polls with WNOHANG for up to 20 seconds, because a blocking wait would hang if the old program
  // kept serving. The pid stays a child of the test across the restart, so the exit seen here is
  // that of the new script.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the restarted process still runs the old program: " << read_text_file((dir / "app.log").string());
  // The process has been reaped, so TearDown() must not signal this pid. When the ASSERT above
  // fails, app_pid is still set and TearDown() kills the app.
  app_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The same pid shows that the program was replaced within its process rather than started as a
  // new one, and --serve that the arguments were carried over.
  EXPECT_EQ(read_text_file((dir / "ran").string()), fmt::format("{} --serve\n", pid));
}

TEST_F(UpdateInstall, TamperedPackageIsNeverInstalled) {
  SigningKit kit("tampered");
  fs::path package = dir / "site/kestrelvane-1.18.0";
  write_file(package, "#!/bin/sh\necho kestrelvane-browser 1.18.0\n");
  // Signed first and overwritten after, so the signature belongs to the earlier content. The
  // default comment names no version or platform either, yet the expected error is the failed
  // verification: that check comes first.
  std::string signature = kit.sign(package);
  write_file(package, "#!/bin/sh\necho something else entirely\n");
  publish(package.filename().string(), signature);
  auto before = fs::file_size(exe);
  ASSERT_NO_FATAL_FAILURE(start_app(kit.public_key()));

  test_support::HostClient client(port, token);
  test_support::EventReader events(port, token);
  ASSERT_TRUE(events.wait_connected(std::chrono::seconds(5)));
  ASSERT_EQ(client.call("plugin:updater|check").status, 200);
  auto refused = client.call("plugin:updater|download_and_install");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"("The signature verification failed")");
  auto started = events.wait_for("updater:download-progress", std::chrono::seconds(2));
  ASSERT_TRUE(started);
  // The length is known this time: 39 bytes, the size of the replaced script. Started is sent
  // before the signature is checked, so a refused package still produces it, but no Finished may
  // follow.
  EXPECT_EQ(started->data, fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", fs::file_size(package)));
  for (const auto& e : events.events()) EXPECT_EQ(e.data.find("Finished"), std::string::npos);

  // Still the same program, still serving.
  EXPECT_EQ(fs::file_size(exe), before);
  EXPECT_EQ(client.call("plugin:app|version").body, std::string("\"") + KV_VERSION + "\"");
  for (const auto& entry : fs::directory_iterator(dir / "app"))
    EXPECT_EQ(entry.path().filename(), "kestrelvane-browser") << "left behind: " << entry.path();
}

// A package properly signed for another release, or a length past the limit, is refused and
// the executable stays as it was.
TEST_F(UpdateInstall, APackageSignedForAnotherReleaseOrTooLargeIsNeverInstalled) {
  SigningKit kit("rollback");
  fs::path package = dir / "site/kestrelvane-old";
  write_file(package, "#!/bin/sh\necho kestrelvane-browser 1.2.0\n");
  // The file itself is 10 bytes, so what gets refused is the length the server announces, not the
  // data on disk.
  write_file(dir / "site/kestrelvane.huge", "#!/bin/sh\n");
  const auto before = fs::file_size(exe);
  ASSERT_NO_FATAL_FAILURE(start_app(kit.public_key()));
  test_support::HostClient client(port, token);
  // The first three cases share one package with intact signatures that differ only in the trusted
  // comment. The last has a matching comment, which leaves the size as the reason for refusal.
  struct Case {
    std::string label, name, signature, error;
  } cases[] = {
      {"an older release", package.filename().string(),
       kit.sign(package, false, "key", "version:1.2.0 platform:linux-x86_64"),
       "The update package is signed for another version or platform"},
      {"another platform", package.filename().string(),
       kit.sign(package, false, "key", "version:1.18.0 platform:windows-x86_64"),
       "The update package is signed for another version or platform"},
      {"a comment naming nothing", package.filename().string(), kit.sign(package),
       "The update package is signed for another version or platform"},
      {"a Content-Length past the limit", "kestrelvane.huge",
       kit.sign(dir / "site/kestrelvane.huge", false, "key", "version:1.18.0 platform:linux-x86_64"),
       "The update package is too large"},
  };
  // One running app goes through all cases. Each needs its own check after publishing, so that the
  // install works from the new manifest and not the previous one.
  for (const auto& c : cases) {
    publish(c.name, c.signature);
    ASSERT_EQ(client.call("plugin:updater|check").status, 200) << c.label;
    auto refused = client.call("plugin:updater|download_and_install");
    EXPECT_EQ(refused.status, 400) << c.label;
    EXPECT_EQ(refused.body, "\"" + c.error + "\"") << c.label;
  }
  EXPECT_EQ(fs::file_size(exe), before);
  for (const auto& entry : fs::directory_iterator(dir / "app"))
    EXPECT_EQ(entry.path().filename(), "kestrelvane-browser") << "left behind: " << entry.path();
}

TEST_F(UpdateInstall, CheckFailuresAreErrors) {
  SigningKit kit("errors");
  ASSERT_NO_FATAL_FAILURE(start_app(kit.public_key()));
  test_support::HostClient client(port, token);
  // No manifest published yet.
  auto missing = client.call("plugin:updater|check");
  // This must run before the first write below, while the server has no manifest to give. Command
  // failures arrive as status 400 with the message as a JSON string.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "\"HTTP 404 from " + base + "/updates/latest.json\"");
  write_file(dir / "site/updates/latest.json", "<html>");
  EXPECT_EQ(client.call("plugin:updater|check").body, R"("The update manifest is not valid JSON")");
  // An older version with an empty platform list is no error: the check answers null, and the
  // install that follows has nothing to work on.
  write_file(dir / "site/updates/latest.json", R"({"version":"1.0.0","platforms":{}})");
  EXPECT_EQ(client.call("plugin:updater|check").body, "null");
  EXPECT_EQ(client.call("plugin:updater|download_and_install").body, R"("No update is available")");
}

}  // namespace
