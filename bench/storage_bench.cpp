// The storage commands through the loopback host against a real S3-API server: a top-level
// listing (with its default-folder checks), a 10 MB upload and a 10 MB download, and the answer
// of a download written as a tree against the direct byte writer. Run: build/bench/storage_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/storage.h"
#include "core/uuid.h"
#include "db/app_db/mod.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/host.h"
#include "support/host_client.h"
#include "support/pg_server.h"
#include "support/s3_server.h"
#include "support/session.h"

namespace {

using bench::median;
using bench::time_ms;

}  // namespace

int main() {
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  auto s3 = test_support::S3Server::start();
  if (!s3) {
    std::fprintf(stderr, "%s\n", s3.error().text.c_str());
    return 1;
  }
  (*s3)->export_settings();
  const auto url = pg.create_database("storage_bench");
  auto db = db::app_db::init_app_database(url);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  const std::string tenant = core::random_uuid(), user = core::random_uuid();
  // A failed statement is only printed, so a broken seed shows up later as failing storage calls.
  auto run = [&](const std::string& sql) {
    if (auto r = test_support::PgServer::exec(url, sql); !r) std::fprintf(stderr, "%s\n", r.error().text.c_str());
  };
  // The tenant id {0} and the user id {1} are repeated across the three inserts, which ties the
  // user to the tenant and the mapping to the user.
  run(fmt::format("INSERT INTO tenants (id, name, created_at, updated_at) VALUES ('{0}', 'Bench', 'x', 'x');"
                  "INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, "
                  "updated_at) VALUES ('{1}', '{0}', 'bench@example.test', 'B', 'B', 'admin', true, 'x', 'x');"
                  "INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ('bench|{1}', 'user', '{1}');",
                  tenant, user));
  // The text must equal the zitadel_id inserted above, "bench|" followed by the user id, for the
  // session to lead to the seeded user.
  test_support::sign_in("bench|" + user);

  shell::App app(8);
  shell::Dispatcher dispatcher(app);
  commands::register_storage_commands(dispatcher);
  // The state with the database is in place before the host starts, so no request can arrive ahead
  // of it.
  auto state = std::make_shared<AppState>();
  state->app_db = *db;
  app.manage(state);
  auto host = shell::Host::start(dispatcher, app, {0, "bench"});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text.c_str());
    return 1;
  }
  test_support::HostClient client((*host)->port(), "bench");
  auto call = [&](const std::string& command, const std::string& body) {
    auto r = client.call(command, body);
    if (r.status != 200) std::fprintf(stderr, "%s failed: %d %s\n", command.c_str(), r.status, r.body.substr(0, 200).c_str());
  };
  // Sent once before the timed calls and outside them, so its cost is in none of the medians.
  call("storage_enable", "{}");

  std::vector<double> listings;
  for (int i = 0; i < 31; ++i) listings.push_back(time_ms([&] { call("storage_list_files", R"({"path":"/"})"); }));

  // The file travels as a JSON array with one decimal number per byte, which is why the request is
  // several times larger than the 10 MB it carries.
  std::string body = R"({"path":"/uploads/big.bin","contentType":"application/octet-stream","data":[)";
  constexpr std::size_t kBytes = 10 * 1024 * 1024;
  // A byte needs at most three digits and a comma, so four characters each is an upper bound,
  // about 42 million in all. The extra 100 covers the 76 characters of the opening text and the
  // closing brackets, so the string does not grow while it is filled.
  body.reserve(kBytes * 4 + 100);
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i) body.push_back(',');
    // The pattern runs 0, 131, 6, 137 and so on. As 131 is odd, every 256 consecutive bytes
    // contain each value once, giving an even mix of one, two and three digit numbers.
    body += std::to_string((i * 131) % 256);
  }
  body += "]}";
  std::vector<double> uploads;
  // All rounds write the same path, and the downloads below read what is left there, so this loop
  // has to come first.
  for (int i = 0; i < 5; ++i) uploads.push_back(time_ms([&] { call("storage_upload_file", body); }));

  std::vector<double> downloads;
  for (int i = 0; i < 5; ++i)
    downloads.push_back(time_ms([&] { call("storage_download_file", R"({"path":"/uploads/big.bin"})"); }));

  // The answer of a download: one tree node per byte, then its text; or the text straight away.
  std::vector<std::uint8_t> bytes(kBytes);
  // The same pattern as the uploaded file, so both ways of writing the answer are timed on the
  // bytes the download returns.
  for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) % 256);
  // Collects the length of every text produced. The last print reads it, so the results count as
  // used and the timed work cannot be dropped as dead code.
  std::size_t sink = 0;
  std::vector<double> tree, direct;
  for (int i = 0; i < 5; ++i) {
    // Building the array and turning it into text are timed together, since an answer made this
    // way needs both steps.
    tree.push_back(time_ms([&] {
      codec::Json a = codec::Json::array();
      for (auto b : bytes) a.push_back(b);
      sink += codec::dump(a).size();
    }));
    direct.push_back(time_ms([&] { sink += codec::byte_array_text(bytes).size(); }));
  }

  fmt::print("top-level listing (31 runs): median {:.1f} ms (target < 100 ms)\n", median(listings));
  fmt::print("10 MB upload through the host ({:.1f} MB of JSON, 5 runs): median {:.0f} ms (target < 2000 ms)\n",
             body.size() / 1e6, median(uploads));
  fmt::print("10 MB download through the host (5 runs): median {:.0f} ms\n", median(downloads));
  // The tree size is one Json value per byte: at 16 bytes a value, 10,485,760 bytes would show as
  // 168 MB. Spare capacity in the array is not counted.
  fmt::print("10 MB download answer as a tree then text: median {:.0f} ms (tree of {:.0f} MB); written directly: "
             "median {:.0f} ms (text only) [{}]\n",
             median(tree), kBytes * sizeof(codec::Json) / 1e6, median(direct), sink > 0 ? "ok" : "-");
  test_support::sign_out();
  return 0;
}
