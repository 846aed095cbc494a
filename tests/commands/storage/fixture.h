// The storage commands through the dispatcher, against the binary's application database and a
// real S3-API server: a tenant with a signed-in administrator, member and viewer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/storage.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "storage/s3/client.h"
#include "storage/s3_fixture.h"
#include "support/scripted_store.h"
#include "support/session.h"

namespace storage_fixture {

using codec::Json;

struct Person {
  std::string user_id;
  // The identity that `as` signs in with; add_person maps it to user_id, so the commands run as
  // that user.
  std::string subject;
};

// The user row comes first because its generated id is part of the subject: id 42 would sign in as
// "auth0|42".
inline Person add_person(const std::string& tenant_id, const std::string& role) {
  Person p;
  p.user_id = users_fixture::add_user({.tenant_id = tenant_id, .role = role});
  p.subject = "auth0|" + p.user_id;
  users_fixture::add_mapping(p.subject, "user", p.user_id);
  return p;
}

// Every object of the tenant's area: (bytes, files), folder markers not counted as files. Its
// own deadline: a test's short default for the commands' requests does not cut this read.
inline std::pair<std::int64_t, std::int64_t> stored(const std::string& tenant_id) {
  auto client = storage::s3::Client::create({s3_fixture::server()->endpoint(), test_support::S3Server::kRegion,
                                             {test_support::S3Server::kAccessId, test_support::S3Server::kSecret},
                                             test_support::S3Server::kBucket, std::chrono::seconds(60)});
  std::int64_t bytes = 0, files = 0;
  storage::s3::ListRequest r{"tenants/" + tenant_id + "/", std::nullopt, std::nullopt, std::nullopt};
  // One pass per page of the listing: the token of a truncated page asks for the next, so areas
  // larger than a page are summed whole.
  while (true) {
    auto page = (*client)->list_objects_v2(r);
    EXPECT_TRUE(page);
    // A failed page is recorded as a test failure, and the sums so far are returned.
    if (!page) break;
    for (const auto& o : page->objects) {
      // A folder marker's bytes still count here; only the file count leaves it out.
      bytes += o.size.value_or(0);
      if (!o.key.ends_with('/')) ++files;
    }
    if (!page->truncated) break;
    r.continuation_token = page->next_token;
  }
  return {bytes, files};
}

// One request sent on to the real store (listening on `port`) unchanged, on a connection of its
// own; its whole answer.
inline std::string forward_to_store(const test_support::ScriptedRequest& r, int port = s3_fixture::server()->port()) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each wait for data, not the whole answer, so a silent store cannot hang the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The head must come without its closing blank line, which is added here after one more
    // header. That header makes the server close the connection after answering, which is what
    // ends the read loop below.
    const std::string out = r.head + "Connection: close\r\n\r\n" + r.body;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      char chunk[8192];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Empty when the connection or the send failed; cut short when a read failed or timed out.
  return answer;
}

// The figures the application keeps, in the same (bytes, files) order as `stored`, so that tests
// can compare the two directly.
inline std::pair<std::int64_t, std::int64_t> counted(const std::string& tenant_id) {
  auto rows = users_fixture::exec("SELECT used_bytes, file_count FROM storage_usage WHERE tenant_id = $1",
                                  db::pg::Params().add(tenant_id));
  // A tenant without a usage row compares equal to an empty area.
  if (rows.size() == 0) return {0, 0};
  return {*rows.int64(0, 0), *rows.int64(0, 1)};
}

// A JSON array of the text's bytes.
inline std::string byte_list(std::string_view text) {
  Json a = Json::array();
  // Unsigned, so that a byte such as 0xFF is written as 255 and not -1; "abc" gives [97,98,99].
  for (unsigned char c : text) a.push_back(c);
  return codec::dump(a);
}

class StorageCommands : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    // A failed assertion leaves SetUp here, before any tenant or command is set up.
    ASSERT_NE(s3_fixture::server(), nullptr) << "no S3 server";
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    app.manage(state);
    commands::register_storage_commands(d);
    // A new tenant for each test keeps its area and figures apart from those of other tests.
    tenant = users_fixture::add_tenant();
    admin = add_person(tenant, "admin");
    member = add_person(tenant, "member");
    viewer = add_person(tenant, "viewer");
  }
  void TearDown() override { test_support::sign_out(); }

  void as(const Person& p) { test_support::sign_in(p.subject); }
  // Leaves the administrator signed in, so later commands run as them until `as` is called again.
  void enable() {
    as(admin);
    ok("storage_enable", "{}");
  }

  // A failed command is recorded and gives a null Json, and the test goes on. The arguments are
  // cut in the message because uploads carry their content as a long byte list.
  Json ok(std::string_view command, std::string_view args) {
    auto r = d.call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args.substr(0, 200) << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  std::string error(std::string_view command, std::string_view args) {
    auto r = d.call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args.substr(0, 200) << ": " << r.body.substr(0, 300);
    auto j = Json::parse(r.body);
    // A JSON string is returned without its quotes and escapes, so tests compare plain text; any
    // other body is returned as it came.
    return j.is_string() ? j.get<std::string>() : r.body;
  }
  // The error text, or "" when the call succeeded.
  std::string outcome(std::string_view command, std::string_view args) {
    auto r = d.call(command, args);
    if (r.ok) return "";
    auto j = Json::parse(r.body);
    return j.is_string() ? j.get<std::string>() : r.body;
  }
  Json upload(const std::string& path, std::string_view content, const std::string& type = "text/plain") {
    // Path and type are dumped as JSON strings, so quotes or backslashes in them stay valid; the
    // doubled braces are fmt's escape for literal ones.
    return ok("storage_upload_file",
              fmt::format(R"({{"path":{},"data":{},"contentType":{}}})", codec::dump(Json(path)), byte_list(content),
                          codec::dump(Json(type))));
  }
  static std::string path_arg(const std::string& path) { return codec::dump(Json{{"path", path}}); }

  // Must stay declared before the dispatcher, which is constructed from it and destroyed first.
  shell::App app{4};
  shell::Dispatcher d{app};
  std::string tenant;
  Person admin, member, viewer;
};

}  // namespace storage_fixture
