// An invitation from sending to answering between two people who sign in for real on the
// test identity provider, with the invitation mail delivered to the real test SMTP server.
#include <cstdlib>
#include <fstream>
#include <regex>

#include "auth/fixture.h"
#include "commands/invitations.h"
#include "commands/organizations.h"
#include "commands/profile.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "db/app_db/settings.h"
#include "support/smtp_server.h"

namespace {

using auth_test::json;
using test_support::SmtpServer;

// Two accounts on the test identity provider take turns in one session: an administrator who
// invites and a user who answers. Commands run through the dispatcher as the person signed in
// last, so the order of the sign-ins decides whose rights apply. Mail goes out only for a tenant
// given SMTP settings, and the test server keeps it for inspection. Expiry is brought about by
// changing the invitation's row directly. This address is the base that the links in the mails are
// built on.
constexpr const char* kInviteBase = "https://app.kestrelvane.test";

class InvitationFlowTest : public auth_test::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // A failed ASSERT in the base class only returns from its own SetUp, so this one has to check
    // and stop by itself.
    if (HasFatalFailure()) return;
    auto started = SmtpServer::start();
    ASSERT_TRUE(started) << started.error().text;
    // Takes the server out of the result, so that it lives as long as the fixture.
    smtp = std::move(*started);
    // Both test CAs: the provider's for sign-in, the mail server's for STARTTLS.
    auto smtp_ca = SmtpServer::ca_file();
    ASSERT_TRUE(smtp_ca) << smtp_ca.error().text;
    bundle = (dir / "ca-bundle.pem").string();
    // The temporary stream is closed at the end of this statement, so the bundle is complete on
    // disk before the variable below points to it.
    std::ofstream(bundle) << auth_test::read_all(auth_test::provider()->ca_file()) << auth_test::read_all(*smtp_ca);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("INVITE_BASE_URL", kInviteBase, 1);
    // Needed before configure_mail, which encrypts the SMTP password. TearDown resets it, so that
    // the key does not carry over into other tests.
    ASSERT_TRUE(crypto::init_master_key_from("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));

    state->keystore = keystore::Keystore::open(dir.string());
    commands::register_profile_commands(d);
    commands::register_organization_commands(d);
    commands::register_invitation_commands(d);
    // Ada becomes an administrator through the roles claim, while Ben has none. His address is in
    // mixed case on purpose: the tests invite him under other spellings and check where the case
    // counts.
    account("ada", {{"email", "ada@harbour-law.test"}, {"email_verified", true}, {"given_name", "Ada"},
                    {"family_name", "Lovelace"}, {ns() + "/roles", {"admin"}}});
    account("ben", {{"email", "Ben@Client.test"}, {"email_verified", true}, {"given_name", "Ben"},
                    {"family_name", "Okafor"}});
  }
  void TearDown() override {
    ::unsetenv("INVITE_BASE_URL");
    crypto::reset_master_key_for_tests();
    AuthTest::TearDown();
  }

  // Signs in for real and replaces the session of whoever was signed in before. A file left at
  // `opened` by an earlier sign-in is removed first, so that it cannot be taken for this one's.
  void sign_in_as(const std::string& login) {
    std::filesystem::remove(opened);
    auto r = login_as(login);
    ASSERT_TRUE(r.ok) << r.body;
  }
  // For calls that must succeed. A failure is recorded but does not stop the test: the error text
  // then comes back as a JSON string.
  json run(const std::string& name, const json& args = json::object()) {
    auto r = d.call(name, args.dump());
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.body;
    return json::parse(r.body);
  }
  // For calls that must fail; returns the error text. A result that is not a string would make
  // get() throw.
  std::string refused(const std::string& name, const json& args) {
    auto r = d.call(name, args.dump());
    EXPECT_FALSE(r.ok) << name << ": " << r.body;
    return json::parse(r.body).get<std::string>();
  }

  // The tenant's own SMTP server, its password stored encrypted.
  void configure_mail(const std::string& tenant_id) {
    // Written straight to the settings table for the given tenant, without a command. The ASSERTs
    // only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    records::EmailSettings s;
    s.provider = core::EmailProvider::CustomSmtp;
    s.enabled = true;
    s.smtp_host = "127.0.0.1";
    s.smtp_port = smtp->port();
    s.smtp_username = smtp->options().user;
    auto sealed = crypto::encrypt_stored_value(smtp->options().password, {});
    ASSERT_TRUE(sealed) << sealed.error().text();
    s.smtp_password = *sealed;
    s.smtp_use_tls = true;
    s.from_email = "office@harbour-law.test";
    s.from_name = "Harbour Law";
    auto saved = db::app_db::settings::save_email_settings(*state->app_db.pool, tenant_id, s, core::now_rfc3339());
    ASSERT_TRUE(saved) << saved.error().text();
  }

  std::unique_ptr<SmtpServer> smtp;
  std::string bundle;
};

TEST_F(InvitationFlowTest, InvitedUserReceivesTheLinkAcceptsAndWorksInTheNewOrganization) {
  // Ben signs in before he is invited, so that his own organisation is known and can be compared
  // after he has accepted.
  sign_in_as("ben");
  const std::string ben_home = run("get_current_tenant")["id"];
  sign_in_as("ada");
  const json firm = run("get_current_tenant");
  ASSERT_EQ(run("get_current_user")["role"], "admin");
  ASSERT_NO_FATAL_FAILURE(configure_mail(firm["id"]));
  // The characters '&', '<' and '>' test the escaping: the subject must carry the name as it is,
  // the HTML body as "Harbour &amp; &lt;Sons&gt;".
  run("update_tenant_details", {{"name", "Harbour & <Sons>"}});

  auto inv = run("send_invitation", {{"email", "ben@client.test"}, {"role", "viewer"}});
  const std::string token = inv["token"];
  // Read without waiting: the mail must have been delivered by the time the command answers.
  auto messages = smtp->messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["rcpt_to"], json::array({"ben@client.test"}));
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["subject"], "You've been invited to join Harbour & <Sons> on Kestrelvane");
  const std::string html = m["html"];
  const std::string link = std::string(kInviteBase) + "/invite/" + token;
  EXPECT_NE(html.find("<a href=\"" + link + "\" class=\"button\">Accept Invitation</a>"), std::string::npos) << html;
  EXPECT_NE(html.find("<code>" + link + "</code>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Harbour &amp; &lt;Sons&gt;</strong>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Ada Lovelace</strong> has invited you"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"role\">viewer</span>"), std::string::npos);

  // Cancelled and expired invitations drop out of the list.
  auto cancelled = run("send_invitation", {{"email", "cy@client.test"}, {"role", "member"}});
  auto expired = run("send_invitation", {{"email", "ben@other.test"}, {"role", "member"}});
  // The date is moved into the past in the database, so the test need not wait for the invitation
  // to run out.
  test_support::PgServer::exec(db_url, "UPDATE invitations SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = '" +
                                           expired["id"].get<std::string>() + "'");
  EXPECT_EQ(run("cancel_invitation", {{"invitationId", cancelled["id"]}}), true);
  auto pending = run("get_pending_invitations");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], inv["id"]);
  EXPECT_EQ(pending[0]["token"], token);  // an administrator sees it
  // One mail for each of the three invitations; cancelling sends none.
  EXPECT_EQ(smtp->messages().size(), 3u);

  sign_in_as("ben");
  auto mine = run("get_my_pending_invitations");
  EXPECT_EQ(mine, json::array());  // listed for the exact address text only
  auto accepted = run("accept_org_invitation", {{"invitationId", inv["id"]}});
  EXPECT_EQ(accepted, true);
  // Accepting adds a membership that is not primary and leaves the current organisation as it was;
  // Ben has to switch himself.
  EXPECT_EQ(run("get_current_tenant")["id"], ben_home);
  auto tenants = run("get_user_tenants");
  ASSERT_EQ(tenants.size(), 2u);
  EXPECT_EQ(tenants[1]["tenant_id"], firm["id"]);
  EXPECT_EQ(tenants[1]["role"], "viewer");
  EXPECT_EQ(tenants[1]["is_primary"], false);

  EXPECT_EQ(run("switch_tenant", {{"tenantId", firm["id"]}})["name"], "Harbour & <Sons>");
  // The role follows the current organisation: after the switch it is the one from the invitation.
  EXPECT_EQ(run("get_current_user")["role"], "viewer");
  auto members = run("get_team_members");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["first_name"], "Ada");
  EXPECT_EQ(members[1]["first_name"], "Ben");
  EXPECT_EQ(members[1]["role"], "viewer");
  EXPECT_EQ(run("get_pending_invitations"), json::array());
  // The invitation has already been accepted, yet the answer is about the role: a viewer is told
  // nothing of its state.
  EXPECT_EQ(refused("cancel_invitation", {{"invitationId", inv["id"]}}), "Only admins can cancel invitations");
}

TEST_F(InvitationFlowTest, DeclinedAndExpiredInvitationsAddNoMembership) {
  // Gives Ben a user record before Ada invites him; the session that counts from here on is hers.
  sign_in_as("ben");
  sign_in_as("ada");
  // A second organisation of Ada's, without mail settings: invitations are stored, no mail goes.
  auto second = run("create_organization", {{"name", "Second Firm"}});
  // send_invitation is given no organisation and uses the current one, so Ada has to switch first.
  // create_invitation below names both the organisation and the inviter.
  run("switch_tenant", {{"tenantId", second["id"]}});
  auto to_decline = run("send_invitation", {{"email", "Ben@Client.test"}, {"role", "member"}});
  auto to_expire = run("create_invitation", {{"tenantId", second["id"]},
                                             {"email", "BEN@client.test"},
                                             {"role", "admin"},
                                             {"invitedBy", run("get_current_user")["id"]}});
  test_support::PgServer::exec(db_url, "UPDATE invitations SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = '" +
                                           to_expire["id"].get<std::string>() + "'");
  EXPECT_TRUE(smtp->messages().empty());

  sign_in_as("ben");
  auto mine = run("get_my_pending_invitations");
  // Only the invitation with the exact address is listed. The other one is ruled out twice, by its
  // expiry and by its spelling.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], to_decline["id"]);
  EXPECT_EQ(mine[0]["tenant_name"], "Second Firm");
  EXPECT_EQ(mine[0]["inviter_name"], "Ada Lovelace");
  // The invited person gets the entry with an empty token, whereas the administrator's list in the
  // test above shows it.
  EXPECT_EQ(mine[0]["token"], "");

  // An expired invitation gets the same answer as a declined one below, so the text does not tell
  // why it cannot be used.
  EXPECT_EQ(refused("accept_org_invitation", {{"invitationId", to_expire["id"]}}), "Invitation not found");
  EXPECT_EQ(run("decline_org_invitation", {{"invitationId", to_decline["id"]}}), true);
  EXPECT_EQ(refused("accept_org_invitation", {{"invitationId", to_decline["id"]}}), "Invitation not found");
  EXPECT_EQ(run("get_my_pending_invitations"), json::array());
  // Only his own organisation is left, and switching to the other is answered as if it did not
  // exist.
  EXPECT_EQ(run("get_user_tenants").size(), 1u);
  EXPECT_EQ(refused("switch_tenant", {{"tenantId", second["id"]}}), "Tenant not found");
}

}  // namespace
