/*
 * Opens the leads pool at start-up and tells three kinds of failure apart: a URL that does not
 * parse, a server that cannot be reached, and a connection whose check fails. The target is logged
 * before the attempt, in a form rebuilt from selected parts of the URL.
 */
#include "db/leads_db/mod.h"

#include <libpq-fe.h>

#include <cstdio>

#include <fmt/format.h>

namespace db::leads_db {

std::optional<std::string> loggable_url(std::string_view url) {
  // libpq accepts an empty string as a valid list with no settings, so a blank URL has to be
  // turned away here.
  if (url.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return std::nullopt;
  }
  std::string host, port, dbname;
  // The array ends at an entry with a null keyword. Only host, port and database name are copied,
  // so user and password stay out of the log text.
  for (auto* o = opts; o->keyword; ++o) {
    std::string_view k = o->keyword;
    if (!o->val) continue;
    // A host name wins over hostaddr whichever comes first.
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
  }
  PQconninfoFree(opts);
  std::string scheme = "postgresql";
  if (url.starts_with("postgres://")) scheme = "postgres";
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += "/" + dbname;
  return out;
}

kv::Result<LeadsDatabase, ConnectError> LeadsDatabase::connect(std::string_view url) {
  auto shown = loggable_url(url);
  fmt::print("[LeadsDatabase] Connecting to Postgres: {}\n", shown.value_or("(unparsable URL)"));
  std::fflush(stdout);
  if (auto bad = pg::check_url(url)) return std::unexpected(ConnectError{"Failed to parse PostgreSQL leads database URL", *bad});
  auto pool = pg::Pool::open(url);
  if (!pool) {
    // The pool opens one connection and runs "SELECT 1" on it: a server-side error code means the
    // connection was made and the check failed.
    bool verify = !pool.error().sqlstate.empty();
    return std::unexpected(ConnectError{verify ? "Failed to verify PostgreSQL leads connection"
                                               : "Failed to connect to PostgreSQL leads database",
                                        pool.error().message});
  }
  fmt::print("[LeadsDatabase] Successfully connected to Postgres\n");
  std::fflush(stdout);
  // The count cache and pair gate come from the member initialisers.
  LeadsDatabase db;
  db.pool = std::move(*pool);
  return db;
}

}  // namespace db::leads_db
