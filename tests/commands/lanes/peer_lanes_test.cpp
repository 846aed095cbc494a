// Twenty calls of one family stalled on a peer that never answers, for each family that waits on
// a remote service in turn: the session, catalogue, pipeline and dashboard reads answer within
// a second all the while, the calls past the family's lane are refused at once with its
// sentence (and, waited out, the calls queued 30 s without a thread), and every stalled call
// answers once the peer goes away.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "../../storage/s3_fixture.h"
#include "../export/export_fixture.h"
#include "commands/ai_letters.h"
#include "commands/analytics.h"
#include "commands/auth.h"
#include "commands/email_settings.h"
#include "commands/enrichment.h"
#include "commands/invitations.h"
#include "commands/leads.h"
#include "commands/profile.h"
#include "commands/validation.h"
#include "commands/webhooks.h"
#include "crypto/crypto.h"
#include "shell/updater_commands.h"
#include "support/silent_peer.h"
#include "support/invoke.h"

namespace {

using namespace export_fixture;
using namespace std::chrono_literals;

// Picks the branch of aim() that points a row's command at the peer. The test body itself asks for
// the family only once, to leave WebhookEvent out of the check on held calls.
enum class Family {
  AiLetter,
  FileExport,
  Mail,
  Invitation,
  Enrichment,
  Validation,
  WebhookTest,
  WebhookEvent,
  Renewal,
  StoreUpload,
  UpdateCheck
};

// One row of the table at the end of the file. Its strings are literals, so a row can be copied
// freely by the test framework.
struct Stalled {
  const char* name;
  Family family;
  const char* command;
  // Compared with kCalls: 16 places leave calls 16 to 19 to be refused, 8 places leave 8 to 19,
  // and 20 or more leave none.
  std::size_t places;  // calls its lane holds, queued or running
  // The whole reply body expected, once encoded as a JSON string. It is never compared for a row
  // whose places cover all of kCalls and that does not wait out its queue.
  const char* refusal;
  // The calls queued behind the running ones are waited out: refused once they have waited 30 s
  // for a thread (for a peer that holds its calls longer than that).
  bool waits_out = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const Stalled& s, std::ostream* os) { *os << s.name; }

// Must stay above 16, or the rows with 16 places would have no call left over to be refused.
constexpr std::size_t kCalls = 20;
// Calls go out in order, so the first four are taken as the running ones: with 16 places, calls 0
// to 3 hold threads and calls 4 to 15 are queued.
constexpr std::size_t kRunning = 4;  // the threads of the lanes waited out

class PeerLanes : public ExportTest, public ::testing::WithParamInterface<Stalled> {
 protected:
  // The base fixture is set up first. Every command group is registered whatever the row's family,
  // since the four unrelated reads are invoked in each run as well as the stalled command.
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_NE(s3_fixture::server(), nullptr);
    commands::register_leads_commands(d);
    commands::register_analytics_commands(d);
    commands::register_profile_commands(d);
    commands::register_auth_commands(d);
    commands::register_letter_commands(d);
    commands::register_email_settings_commands(d);
    commands::register_invitation_commands(d);
    commands::register_enrichment_commands(d);
    commands::register_validation_commands(d);
    commands::register_webhook_commands(d);
    shell::register_updater_commands(d);
  }
  // The environment and the master key belong to the process, not to the fixture object, so values
  // set by aim() would otherwise reach the next row. Unsetting a name the row never set does
  // nothing, so the list need not depend on the family.
  void TearDown() override {
    crypto::reset_master_key_for_tests();
    for (const char* name :
         {"ENRICHMENT_API_URL", "ENRICHMENT_API_KEY", "VALIDATION_API_URL", "KESTRELVANE_UPDATE_URL", "INVITE_BASE_URL"})
      ::unsetenv(name);
    ExportTest::TearDown();
  }

  // The future has to come back before the command finishes: the test starts twenty calls in a row
  // against a peer that never answers.
  std::future<shell::Reply> invoke(const std::string& command, const std::string& arguments) {
    return test_support::invoke(d, command, arguments);
  }

  // Points the family at `peer` (with `admin` signed in) and gives the arguments of call i.
  std::function<std::string(std::size_t)> aim(Family family, const test_support::SilentPeer& peer, const Member& admin,
                                              std::int64_t base) {
    const std::string http = "http://" + peer.address();
    // Each branch does its setup once, now, and returns a closure that only builds the arguments.
    // Branches check with EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value.
    switch (family) {
      case Family::AiLetter:
        ::setenv("AI_API_URL", (http + "/v1/chat/completions").c_str(), 1);
        return [admin](std::size_t) {
          return codec::dump(args({{"tenantId", admin.tenant_id}, {"request", Json{{"case_type", "Criminal"}}}}));
        };
      case Family::FileExport: {
        // B's defendant is not in gender.db: the export asks the AI service.
        ::setenv("AI_API_URL", (http + "/v1/chat/completions").c_str(), 1);
        // One claimed lead serves all twenty exports; only the file differs, so call 3 writes to
        // stalled_3.csv.
        const auto b = claim(admin, base + 2, false, false);
        return [this, b](std::size_t i) {
          return codec::dump(args({{"claimedLeadIds", Json::array({b})},
                                   {"filePath", granted("stalled_" + std::to_string(i) + ".csv").string()}}));
        };
      }
      case Family::Mail:
        // The server settings travel in the arguments, so nothing is saved first. The port is
        // copied into the closure, which therefore keeps no reference to the peer.
        return [port = peer.port()](std::size_t) {
          Json settings = {{"provider", "custom_smtp"},   {"enabled", true},          {"smtp_host", "127.0.0.1"},
                           {"smtp_port", port},           {"smtp_username", "office"}, {"smtp_password", "secret"},
                           {"smtp_use_tls", true},        {"from_email", "office@harbour-law.test"}};
          return codec::dump(args({{"settings", settings}}));
        };
      case Family::Invitation: {
        // The tenant's mail goes to the peer, its password sealed; each call invites another address.
        crypto::reset_master_key_for_tests();
        // The key has to be in place before save_email_settings is called below, as that call
        // seals the password.
        EXPECT_TRUE(crypto::init_master_key_from("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        Json settings = {{"provider", "custom_smtp"},   {"enabled", true},          {"smtp_host", "127.0.0.1"},
                         {"smtp_port", peer.port()},    {"smtp_username", "office"}, {"smtp_password", "secret"},
                         {"smtp_use_tls", true},        {"from_email", "office@harbour-law.test"}};
        auto saved = d.call("save_email_settings", codec::dump(args({{"settings", settings}})));
        EXPECT_TRUE(saved.ok) << saved.body;
        ::setenv("INVITE_BASE_URL", "https://app.harbour-law.test", 1);
        return [base](std::size_t i) {
          // With base 500, call 3 invites invitee-500-3@harbour-law.test.
          return codec::dump(args({{"email", fmt::format("invitee-{}-{}@harbour-law.test", base, i)}, {"role", "member"}}));
        };
      }
      case Family::Enrichment: {
        ::setenv("ENRICHMENT_API_URL", (http + "/fn").c_str(), 1);
        ::setenv("ENRICHMENT_API_KEY", "kv-test-key", 1);
        const auto a = claim(admin, base + 1, false, false);
        return [a](std::size_t) { return codec::dump(args({{"claimedLeadId", a}})); };
      }
      // Validation has a URL variable of its own, but its key is set under ENRICHMENT_API_KEY, the
      // same name the enrichment branch uses.
      case Family::Validation: {
        ::setenv("VALIDATION_API_URL", (http + "/fn").c_str(), 1);
        ::setenv("ENRICHMENT_API_KEY", "kv-test-key", 1);
        const auto a = claim(admin, base + 1, true, false);
        return [a](std::size_t) { return codec::dump(args({{"claimedLeadId", a}})); };
      }
      case Family::WebhookTest:
        return [http](std::size_t) { return codec::dump(args({{"webhookId", "w"}, {"url", http + "/hook"}})); };
      case Family::WebhookEvent: {
        // Each claim is new and announced to a receiver that never answers.
        exec("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, updated_at) "
             "VALUES ($1, $2, 'silent', $3, true, '[\"lead_claimed\"]', $4, $4)",
             db::pg::Params().add(core::random_uuid()).add(admin.tenant_id).add(http + "/hook")
                 .add(core::now_rfc3339()));
        // The leads must be in the catalogue before the calls start. They take ids base + 100 to
        // base + 119, one for each call, so no two calls compete for the same lead.
        std::vector<CatalogueLead> leads;
        for (std::size_t i = 0; i < kCalls; ++i)
          leads.push_back({base + 100 + std::int64_t(i), fmt::format("PL-{}", base + 100 + i)});
        add_catalogue_leads(leads);
        // Doubled braces are literal braces to fmt: with base 1000, call 2 sends
        // {"leadIds":[1102]}.
        return [base](std::size_t i) { return fmt::format(R"({{"leadIds":[{}]}})", base + 100 + std::int64_t(i)); };
      }
      case Family::Renewal: {
        app.state<AppState>()->auth =
            std::make_shared<auth::AuthManager>(auth::AuthConfig::make("kv-desktop", peer.address(), std::nullopt));
        auto& slot = auth::SessionSlot::instance();
        // The slot is shared by the whole process, so the session is edited under its lock, which
        // is released when this branch returns and before any call starts. The session must
        // already exist: the test signs in before it calls aim().
        auto lock = slot.lock();
        slot.session()->refresh_token = "refresh";
        // An expiry one second in the past, together with a refresh token, makes the session due
        // for renewal, and the auth manager installed above sends that renewal to the peer.
        slot.session()->expires_at = auth::unix_now() - 1;
        return [](std::size_t) { return std::string("{}"); };
      }
      case Family::StoreUpload: {
        // The store is enabled before SPACES_ENDPOINT names the peer; the other way round, the
        // enabling itself would be aimed at a server that never answers.
        EXPECT_TRUE(d.call("storage_enable", "{}").ok);
        // A recount the enabling left on the store lane takes one of its places for a moment.
        auto& lane = app.lane(commands::kStoreLaneName, commands::kStoreLane);
        // Polls for up to 10 s (1000 times 10 ms) until the lane is empty, so that the uploads
        // find all its places free.
        for (int i = 0; i < 1000 && lane.load() > 0; ++i) std::this_thread::sleep_for(10ms);
        ::setenv("SPACES_ENDPOINT", ("http://s3.localhost:" + std::to_string(peer.port())).c_str(), 1);
        return [](std::size_t i) {
          return codec::dump(args({{"filename", "stalled_" + std::to_string(i) + ".csv"},
                                   {"data", Json::array({97, 44, 98})},
                                   {"contentType", "text/csv"}}));
        };
      }
      case Family::UpdateCheck:
        ::setenv("KESTRELVANE_UPDATE_URL", (http + "/latest.json").c_str(), 1);
        return [](std::size_t) { return std::string("{}"); };
    }
    // Reached only for a value outside the enum. The empty function would throw
    // std::bad_function_call when called.
    return {};
  }

  // As a member it is built before SetUp() and destroyed after TearDown(), so it spans everything
  // the test does to the store.
  s3_fixture::StoreRestore restore_store;
};

// A call's index stands for its order of arrival: the calls are started one after another from
// this thread, so the lowest indices get the threads, the next ones queue and the rest are
// refused.
TEST_P(PeerLanes, StalledCallsLeaveTheOtherCommandsTheirThreads) {
  const Stalled& c = GetParam();
  const auto base = fresh_base();
  // These leads go in before aim(), where some branches claim base + 1 or base + 2.
  add_export_leads(base);
  const auto tenant = users_fixture::add_tenant();
  Member admin{tenant, users_fixture::add_user({.tenant_id = tenant, .role = "admin"}), ""};
  // The subject is built from the user id, so it can be filled in only once the user exists; the
  // mapping is then added before the sign-in.
  admin.subject = "auth0|" + admin.user_id;
  users_fixture::add_mapping(admin.subject, "user", admin.user_id);
  sign_in(admin);

  // Held by pointer so that the peer can be destroyed in the middle of the test, which is what
  // releases the stalled calls.
  auto peer = std::make_unique<test_support::SilentPeer>();
  ASSERT_EQ(peer->error(), "");
  auto arguments = aim(c.family, *peer, admin, base);
  // A fatal failure in a helper returns only from that helper, so it has to be looked for here to
  // stop the test.
  ASSERT_FALSE(HasFatalFailure());

  std::vector<std::future<shell::Reply>> stalled;
  // Taken before the first call, so the time measured from it is never shorter than a call's own
  // wait.
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCalls; ++i) stalled.push_back(invoke(c.command, arguments(i)));
  // Waits up to 10 s for a first connection. Without one, the calls might be pending for some
  // other reason and the checks below would say nothing about a silent peer.
  for (int i = 0; i < 1000 && peer->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(peer->connections(), 0u);

  // Past the lane's places a call is refused at once.
  for (std::size_t i = c.places; i < kCalls; ++i) {
    // A zero wait only looks at the state: the refusal must be there already. The ASSERT also
    // keeps get() from blocking on a call that was wrongly let in.
    ASSERT_EQ(stalled[i].wait_for(0s), std::future_status::ready) << i;
    EXPECT_EQ(stalled[i].get().body, codec::dump(Json(c.refusal))) << i;
  }

  const struct {
    const char* command;
    const char* args;
  } others[] = {{"get_current_user", "{}"},
                {"get_leads", R"({"filter":{},"limit":5})"},
                {"get_claimed_leads", "{}"},
                {"get_dashboard_stats", "{}"}};
  // Each of them answers while the calls on the lane's threads still wait on the peer: it needs
  // none of those threads. (The events' producers answer by themselves; their deliveries stall.)
  std::vector<std::size_t> held;
  // A call that has already answered is left out, since it no longer shows that a thread is
  // occupied.
  if (c.family != Family::WebhookEvent)
    for (std::size_t i = 0; i < std::min(c.places, kRunning); ++i)
      if (stalled[i].wait_for(0s) != std::future_status::ready) held.push_back(i);
  std::vector<std::future<shell::Reply>> late;
  for (const auto& o : others) {
    auto answer = invoke(o.command, o.args);
    // The limit is generous because speed is not the proof. A read that needed one of the lane's
    // threads could answer only after a held call had ended, and the check on the held calls would
    // catch that.
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << o.command << " did not answer";
      // Kept rather than dropped, so the end of the test can check that the read at least answers
      // once the peer is gone.
      late.push_back(std::move(answer));
      continue;
    }
    for (std::size_t i : held)
      EXPECT_NE(stalled[i].wait_for(0s), std::future_status::ready) << o.command << " answered after stalled call " << i;
    auto r = answer.get();
    EXPECT_TRUE(r.ok) << o.command << ": " << r.body;
  }

  if (c.waits_out) {
    // For 16 places these are calls 4 to 15. They get the same sentence as the calls refused at
    // once, but only after their time in the queue.
    for (std::size_t i = kRunning; i < std::min(c.places, kCalls); ++i) {
      ASSERT_EQ(stalled[i].wait_for(120s), std::future_status::ready) << i;
      EXPECT_GE(std::chrono::steady_clock::now() - started, 30s) << i;
      EXPECT_EQ(stalled[i].get().body, codec::dump(Json(c.refusal))) << i;
    }
  }

  // The peer goes away: every stalled call answers.
  peer.reset();
  // A future whose get() was called is no longer valid, so the calls already waited out are
  // skipped. Only the fact of an answer is checked here, not whether it reports success.
  for (std::size_t i = 0; i < std::min(c.places, kCalls); ++i)
    if (stalled[i].valid()) EXPECT_EQ(stalled[i].wait_for(60s), std::future_status::ready) << i;
  for (auto& answer : late) EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
}

// The places and sentences repeat what the commands themselves enforce, so a change to a lane's
// size or wording has to be made here too. WebhookDeliveries sets places to kCalls because none of
// its claims is expected to be refused. Only one row waits out its queue, which keeps the 30 s
// wait to a single test. The names become test name suffixes, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    EachPeer, PeerLanes,
    ::testing::Values(
        Stalled{"AiLetters", Family::AiLetter, "ai_generate_letter", 16,
                "Too many AI letters are being written; please try again shortly.", true},
        Stalled{"FileExportGenders", Family::FileExport, "export_claimed_leads_csv", 16,
                "Too many file exports are running; please try again shortly."},
        Stalled{"SmtpTest", Family::Mail, "test_email_connection", 16,
                "Too many e-mails are being sent; please try again shortly."},
        Stalled{"Invitation", Family::Invitation, "send_invitation", 16,
                "Too many e-mails are being sent; please try again shortly."},
        Stalled{"Enrichment", Family::Enrichment, "enrich_lead", 16,
                "Too many enrichment or validation requests are running; please try again shortly."},
        Stalled{"Validation", Family::Validation, "validate_address", 16,
                "Too many enrichment or validation requests are running; please try again shortly."},
        Stalled{"WebhookTest", Family::WebhookTest, "test_webhook", 16,
                "Too many webhook deliveries are running; please try again shortly."},
        Stalled{"WebhookDeliveries", Family::WebhookEvent, "claim_leads", kCalls, ""},
        Stalled{"SessionRenewal", Family::Renewal, "auth_get_session", 16,
                "Too many sign-in requests are running; please try again shortly."},
        Stalled{"StoreUpload", Family::StoreUpload, "storage_export_leads", 64,
                "The storage service is busy; please try again."},
        Stalled{"UpdateCheck", Family::UpdateCheck, "plugin:updater|check", 8,
                "An update check or download is already running; please try again shortly."}),
    [](const ::testing::TestParamInfo<Stalled>& info) { return std::string(info.param.name); });

}  // namespace
