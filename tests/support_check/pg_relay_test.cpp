#include "support/pg_relay.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_server.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConn open(const std::string& url) { return PgConn(PQconnectdb(url.c_str()), &PQfinish); }

// One statement of a burst: its text parameter and how often its answer repeats the md5.
struct Statement {
  std::string text;
  std::string repeats;
};
constexpr const char* kBurstSql = "SELECT md5($1) || ':' || length($1), repeat(md5($1), $2::int)";

// A first statement of 1 MiB, then many with answers of 0 to 48 KiB.
std::vector<Statement> burst_statements() {
  std::vector<Statement> out;
  for (int i = 0; i < 40; ++i) {
    std::size_t size = i == 0 ? 1 << 20 : (i * 337) % 5000;
    std::string text(size, 'a');
    for (std::size_t k = 0; k < size; ++k) text[k] = static_cast<char>('a' + (k * 31 + i) % 26);
    out.push_back({std::move(text), std::to_string((i * 7919) % 1500)});
  }
  return out;
}

std::string answer(PGresult* r) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return std::string("error: ") + PQresultErrorMessage(r);
  return std::string(PQgetvalue(r, 0, 0)) + "|" + PQgetvalue(r, 0, 1);
}

// PostgreSQL's answers to the statements, one at a time on a direct connection.
std::vector<std::string> answers_one_by_one(PGconn* c, const std::vector<Statement>& statements) {
  std::vector<std::string> out;
  for (const auto& s : statements) {
    const char* values[] = {s.text.c_str(), s.repeats.c_str()};
    PGresult* r = PQexecParams(c, kBurstSql, 2, nullptr, values, nullptr, nullptr, 0);
    out.push_back(answer(r));
    PQclear(r);
  }
  return out;
}

// The answers to the statements sent all at once in a pipeline, in the order they come.
std::vector<std::string> answers_of_burst(PGconn* c, const std::vector<Statement>& statements) {
  std::vector<std::string> out;
  if (!PQenterPipelineMode(c)) return {PQerrorMessage(c)};
  for (const auto& s : statements) {
    const char* values[] = {s.text.c_str(), s.repeats.c_str()};
    if (!PQsendQueryParams(c, kBurstSql, 2, nullptr, values, nullptr, nullptr, 0)) return {PQerrorMessage(c)};
  }
  if (!PQpipelineSync(c)) return {PQerrorMessage(c)};
  for (std::size_t i = 0; i < statements.size(); ++i) {
    PGresult* r = PQgetResult(c);
    if (!r) return out;
    out.push_back(answer(r));
    PQclear(r);
    if (PGresult* extra = PQgetResult(c)) {  // each statement's results end with a null
      PQclear(extra);
      return out;
    }
  }
  PGresult* sync = PQgetResult(c);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) out.push_back("no sync at the end");
  PQclear(sync);
  PQexitPipelineMode(c);
  return out;
}

// Whether the connection's socket has something to read within `limit`.
bool readable_within(PGconn* c, std::chrono::milliseconds limit) {
  pollfd p{PQsocket(c), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

class PgRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pg().available()) << pg().start_error(); }
  static PgServer& pg() { return PgServer::get(); }
};

// Every byte through the relay waits its latency each way, set before the connection opens or
// on it while open; a burst of statements in one pipeline still gets PostgreSQL's own answers,
// all of them, in order.
TEST_F(PgRelayTest, LatencyHoldsEveryRoundTripAndKeepsTheBytes) {
  const auto statements = burst_statements();
  auto direct = open(pg().url("postgres"));
  ASSERT_EQ(PQstatus(direct.get()), CONNECTION_OK) << PQerrorMessage(direct.get());
  const auto expected = answers_one_by_one(direct.get(), statements);

  const struct {
    const char* name;
    std::chrono::milliseconds at_connect, once_open, round_trip_at_least;
  } cases[] = {
      {"no latency", 0ms, 0ms, 0ms},
      {"60 ms from the start", 60ms, 60ms, 120ms},
      {"60 ms set on an open connection", 0ms, 60ms, 120ms},
      {"60 ms lifted on an open connection", 60ms, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgRelay relay(pg().port());
    ASSERT_NE(relay.port(), 0);
    relay.set_latency(c.at_connect);
    auto conn = open(relay.url_through(pg().url("postgres")));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    relay.set_latency(c.once_open);

    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      PGresult* r = PQexec(conn.get(), "SELECT 1");
      const auto took = Clock::now() - start;
      ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
      EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
      PQclear(r);
      EXPECT_GE(took, c.round_trip_at_least);
    }
    EXPECT_EQ(answers_of_burst(conn.get(), statements), expected);
    EXPECT_EQ(relay.relaying(), 1u);
  }
}

// Held bytes never outlast the relay: switched off, it resets the connection at once; destroyed,
// it ends promptly and the connection drops. The latency is far longer than the waits here.
TEST_F(PgRelayTest, HeldBytesAreDroppedWhenSwitchedOffOrDestroyed) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "switched off");
    auto relay = std::make_unique<PgRelay>(pg().port());
    ASSERT_NE(relay->port(), 0);
    auto conn = open(relay->url_through(pg().url("postgres")));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    relay->set_latency(60s);

    ASSERT_TRUE(PQsendQuery(conn.get(), "SELECT 1"));
    std::this_thread::sleep_for(200ms);  // the statement is held now
    if (destroy) {
      auto ended = std::async(std::launch::async, [&] { relay.reset(); });
      EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the relay outlived its held bytes";
    } else {
      relay->set_on(false);
    }

    ASSERT_TRUE(readable_within(conn.get(), 30s)) << "the connection was not dropped";
    PGresult* r = PQgetResult(conn.get());
    EXPECT_NE(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
  }
}

}  // namespace
}  // namespace test_support
