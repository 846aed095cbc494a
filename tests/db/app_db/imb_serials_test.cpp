// Intelligent Mail serial reservations on a real database: numbering per tenant and width,
// the 45-day window, reuse of older serials, concurrent exports of one tenant and rollback.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/uuid.h"
#include "db/app_db/imb_serials.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace serials = db::app_db::imb_serials;
using serials::ReservedSerial;

// A tenant with one user and `n` claimed leads.
struct Tenant {
  std::string id;
  // Ids of the claimed_leads rows in insertion order. add_old_serial ties its rows to the first
  // one, so a tenant given old serials needs at least one claim.
  std::vector<std::string> claims;
};

// Every claim gets a random id, while lead_id counts from 1 within the tenant: n = 3 stores leads
// 1, 2 and 3, all claimed by the same user.
Tenant add_tenant_with_claims(int n) {
  Tenant t;
  t.id = add_tenant();
  auto user = add_user({.tenant_id = t.id});
  for (int i = 0; i < n; ++i) {
    t.claims.push_back(core::random_uuid());
    exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ($1, $2, $3, $4, 'D')",
         db::pg::Params().add(t.claims.back()).add(t.id).add(user).add(std::int64_t{i + 1}));
  }
  return t;
}

// A stored serial created `days_ago` days before now.
void add_old_serial(const Tenant& t, const std::string& serial, int days_ago) {
  // The age is taken from the database clock and written as UTC text with a +00:00 offset. The
  // export id 'old' keeps these rows apart from those a test reserves.
  exec("INSERT INTO imb_serial_numbers (tenant_id, serial_number, claimed_lead_id, export_id, created_at) "
       "VALUES ($1, $2, $3, 'old', to_char((now() - make_interval(days => $4::int)) AT TIME ZONE 'UTC', "
       "'YYYY-MM-DD\"T\"HH24:MI:SS\"+00:00\"'))",
       db::pg::Params().add(t.id).add(serial).add(t.claims.front()).add(std::int64_t{days_ago}));
}

// Runs one reservation in its own transaction and commits it, so each call stands for one finished
// export and the next call sees its rows. Failures are recorded as expectations and give an empty
// list.
std::vector<std::string> reserve(const Tenant& t, std::string_view mailer_id, const std::vector<std::string>& ids,
                                 std::uint32_t count, std::string_view export_id = "e1") {
  auto tx = pool().begin();
  EXPECT_TRUE(tx) << tx.error().message;
  // EXPECT_TRUE does not leave the function, so this return keeps a failed transaction from being
  // dereferenced below.
  if (!tx) return {};
  auto got = serials::reserve_imb_serial_numbers(*tx, t.id, mailer_id, export_id, ids, count);
  EXPECT_TRUE(got) << got.error().text();
  if (!got) return {};
  EXPECT_TRUE(tx->commit());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < got->size(); ++i) {
    // Serial i belongs to ids[i]. The index relies on the result never being longer than the list
    // of ids.
    EXPECT_EQ((*got)[i].claimed_lead_id, ids[i]);
    out.push_back((*got)[i].serial_number);
  }
  return out;
}

std::int64_t rows_of(const Tenant& t) {
  return std::stoll(value("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", db::pg::Params().add(t.id)));
}

using ImbSerialsTest = RowsTest;

TEST_F(ImbSerialsTest, NumbersFromOneByWidthAndContinuesAcrossExports) {
  auto six = add_tenant_with_claims(3);
  // The mailer id's length picks the serial's width: 6 digits go with 9, and 9 digits with 6,
  // which makes 15 together in both cases.
  EXPECT_EQ(reserve(six, "123456", six.claims, 3), (std::vector<std::string>{"000000001", "000000002", "000000003"}));
  // One claim passed twice gets two serials, and numbering goes on after 000000003 although the
  // export id is new.
  EXPECT_EQ(reserve(six, "123456", {six.claims[1], six.claims[1]}, 2, "e2"),
            (std::vector<std::string>{"000000004", "000000005"}));
  auto nine = add_tenant_with_claims(3);
  EXPECT_EQ(reserve(nine, "123456789", nine.claims, 2), (std::vector<std::string>{"000001", "000002"}));
  // The count is an upper limit: 9 are asked for, but 3 claims give 3 serials.
  EXPECT_EQ(reserve(nine, "123456789", nine.claims, 9), (std::vector<std::string>{"000003", "000004", "000005"}));
  EXPECT_TRUE(reserve(nine, "123456789", nine.claims, 0).empty());
  EXPECT_TRUE(reserve(nine, "123456789", {}, 5).empty());
  // One export's rows share the export id and the creation time.
  EXPECT_EQ(value("SELECT count(DISTINCT created_at) || '/' || count(*) FROM imb_serial_numbers "
                  "WHERE tenant_id = $1 AND export_id = 'e1'",
                  db::pg::Params().add(six.id)),
            "1/3");
}

TEST_F(ImbSerialsTest, WindowDecidesWhereNumberingContinues) {
  // Each case reserves two nine-digit serials. A serial 44 days old still counts, so 41 leads to
  // 42 and 43; at 46 days it no longer does, and 1 and 2 are handed out again.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> stored;  // serial, days ago
    std::vector<std::string> expected;
  } cases[] = {
      {"inside the window", {{"000000041", 44}}, {"000000042", "000000043"}},
      {"as a number, not as text", {{"000000009", 1}, {"000000010", 2}}, {"000000011", "000000012"}},
      {"older than 45 days: start again and reuse", {{"000000001", 46}, {"000000002", 46}}, {"000000001", "000000002"}},
      {"wrap after the largest serial", {{"999999999", 1}, {"000000001", 46}}, {"000000001", "000000002"}},
      {"after a wrap the newest counts, not the largest", {{"999999999", 2}, {"000000001", 1}}, {"000000002", "000000003"}},
      {"other widths do not count", {{"000999", 1}}, {"000000001", "000000002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tenant for each case keeps serials stored by one case out of the numbering of the
    // next.
    auto t = add_tenant_with_claims(2);
    for (const auto& [serial, days] : c.stored) add_old_serial(t, serial, days);
    EXPECT_EQ(reserve(t, "123456", t.claims, 2), c.expected);
  }
  // Another tenant's serials never count.
  auto a = add_tenant_with_claims(1), b = add_tenant_with_claims(1);
  add_old_serial(a, "000000500", 1);
  // If tenants shared their numbering, this would be 000000501.
  EXPECT_EQ(reserve(b, "123456", b.claims, 1), (std::vector<std::string>{"000000001"}));
}

TEST_F(ImbSerialsTest, ConcurrentExportsOfOneTenantNeverShare) {
  auto t = add_tenant_with_claims(50);
  // One slot for each thread, made before the threads start: each thread writes only to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the thread is running.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto more = reserve(t, "123456", t.claims, 50, "e" + std::to_string(i));
        got[i].insert(got[i].end(), more.begin(), more.end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& g : got) {
    EXPECT_EQ(g.size(), 150u);
    all.insert(g.begin(), g.end());
  }
  // 4 threads with 3 rounds of 50 serials make 600. A set drops duplicates, so a smaller size
  // would mean that two exports shared a number.
  EXPECT_EQ(all.size(), 600u);
  // Equal width makes text order the same as number order. With 600 distinct serials, a largest
  // one of 600 also shows that no number was left out.
  EXPECT_EQ(*all.rbegin(), "000000600");
}

TEST_F(ImbSerialsTest, RolledBackExportLeavesNoReservation) {
  auto t = add_tenant_with_claims(3);
  {
    auto tx = pool().begin();
    ASSERT_TRUE(tx);
    auto got = serials::reserve_imb_serial_numbers(*tx, t.id, "123456", "failed", t.claims, 3);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), 3u);
  }  // destroyed without commit
  EXPECT_EQ(rows_of(t), 0);
  // Numbering starts at 1 again, so the three serials rolled back leave no gap.
  EXPECT_EQ(reserve(t, "123456", t.claims, 1), (std::vector<std::string>{"000000001"}));
  // A serial still held inside the window is never handed out twice: it is skipped.
  add_old_serial(t, "000000002", 1);
  // The newest row is 000000001, reserved just now, and 000000002 is dated a day back. The next
  // number, 2, is still held, so the export gets 3 and 4.
  EXPECT_EQ(reserve(t, "123456", t.claims, 2, "e2"), (std::vector<std::string>{"000000003", "000000004"}));
}

TEST_F(ImbSerialsTest, NumberingWrapsOnceAndGoesOn) {
  auto t = add_tenant_with_claims(3);
  add_old_serial(t, "999998", 1);
  // Six digits end at 999999. After 999998 one number is left, then counting goes on at 000001,
  // not at 000000.
  EXPECT_EQ(reserve(t, "123456789", t.claims, 3), (std::vector<std::string>{"999999", "000001", "000002"}));
  EXPECT_EQ(reserve(t, "123456789", t.claims, 2, "e2"), (std::vector<std::string>{"000003", "000004"}));
  auto top = add_tenant_with_claims(2);
  add_old_serial(top, "999999", 1);
  // Here the wrap falls between two exports instead of inside one.
  EXPECT_EQ(reserve(top, "123456789", top.claims, 2), (std::vector<std::string>{"000001", "000002"}));
  // Sorting by id instead of by serial checks that the rows were stored in the order they were
  // handed out, across the wrap too.
  EXPECT_EQ(value("SELECT string_agg(serial_number, ',' ORDER BY id) FROM imb_serial_numbers WHERE tenant_id = $1",
                  db::pg::Params().add(t.id)),
            "999998,999999,000001,000002,000003,000004");
}

TEST_F(ImbSerialsTest, ReleaseRemovesOneExport) {
  auto t = add_tenant_with_claims(2);
  reserve(t, "123456", t.claims, 2, "keep");
  reserve(t, "123456", t.claims, 2, "drop");
  ASSERT_TRUE(serials::release_export(pool(), t.id, "drop"));
  // Of the four committed rows, the two of "drop" are gone and the two of "keep" stay.
  EXPECT_EQ(rows_of(t), 2);
}

}  // namespace
