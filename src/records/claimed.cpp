/*
 * Writes claimed leads, saved searches and dashboard counters as JSON, and joins claims with their
 * catalogue leads. The three claim encoders share one helper for the claim's own keys, so a field
 * added there appears in each of them. The join also decides which contact details a lead may
 * carry; the encoders write whatever lead they are given and do no such filtering.
 */
#include "records/claimed.h"

#include "records/encode.h"

namespace records {
namespace {

using codec::Json;
using codec::opt;

// Fills the caller's object instead of returning a new one, which lets the composites add their
// keys at the same level.
void put_claimed(Json& out, const ClaimedLead& c) {
  out["id"] = c.id;
  out["tenant_id"] = c.tenant_id;
  out["user_id"] = c.user_id;
  out["lead_id"] = c.lead_id;
  out["docket_number"] = c.docket_number;
  out["claimed_at"] = c.claimed_at;
  out["notes"] = opt(c.notes);
  out["enriched"] = c.enriched;
  out["enriched_at"] = opt(c.enriched_at);
  out["exported"] = c.exported;
  out["exported_at"] = opt(c.exported_at);
  out["validated"] = c.validated;
  out["validated_at"] = opt(c.validated_at);
  out["mailed"] = c.mailed;
  out["mailed_at"] = opt(c.mailed_at);
  out["emailed"] = c.emailed;
  out["emailed_at"] = opt(c.emailed_at);
  out["texted"] = c.texted;
  out["texted_at"] = opt(c.texted_at);
  out["responded"] = c.responded;
  out["responded_at"] = opt(c.responded_at);
  out["hired"] = c.hired;
  out["hired_at"] = opt(c.hired_at);
}

// The explicit Json(nullptr) gives both arms of the conditional the same type.
Json lead_or_null(const std::optional<Lead>& lead) { return lead ? encode(*lead) : Json(nullptr); }

}  // namespace

Json encode(const ClaimedLead& v) {
  Json out = Json::object();
  put_claimed(out, v);
  return out;
}

Json encode(const ClaimedLeadWithLead& v) {
  Json out = Json::object();
  put_claimed(out, v.claimed);
  out["lead"] = lead_or_null(v.lead);
  return out;
}

Json encode(const ClaimedLeadDetails& v) {
  Json out = Json::object();
  put_claimed(out, v.claimed);
  out["lead"] = lead_or_null(v.lead);
  out["charges"] = encode_list(v.charges);
  out["events"] = encode_list(v.events);
  return out;
}

Json encode(const SavedSearch& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["tenant_id"] = v.tenant_id;
  out["user_id"] = v.user_id;
  out["name"] = v.name;
  out["description"] = opt(v.description);
  out["filters_json"] = v.filters_json;
  out["created_at"] = v.created_at;
  out["updated_at"] = v.updated_at;
  return out;
}

// The optional counters keep null apart from 0, so an absent figure does not read as a count of
// none.
Json encode(const DashboardStats& v) {
  Json out = Json::object();
  out["total_claimed"] = v.total_claimed;
  out["claimed_today"] = v.claimed_today;
  out["claimed_this_month"] = v.claimed_this_month;
  out["enrichments_today"] = opt(v.enrichments_today);
  out["enrichments_this_month"] = opt(v.enrichments_this_month);
  out["validations_today"] = opt(v.validations_today);
  out["validations_this_month"] = opt(v.validations_this_month);
  out["exports_today"] = opt(v.exports_today);
  out["presorts_today"] = opt(v.presorts_today);
  out["presorts_this_month"] = opt(v.presorts_this_month);
  return out;
}

// Takes the claims by value so their strings can be moved, while the leads stay untouched in the
// map.
std::vector<ClaimedLeadWithLead> with_leads(std::vector<ClaimedLead> claims,
                                            const std::unordered_map<std::int64_t, Lead>& leads) {
  std::vector<ClaimedLeadWithLead> out;
  out.reserve(claims.size());
  for (auto& c : claims) {
    ClaimedLeadWithLead item{std::move(c), std::nullopt};
    // A claim whose lead is not found stays in the result without one, so output and input have
    // the same length and order.
    if (auto it = leads.find(item.claimed.lead_id); it != leads.end()) {
      item.lead = it->second;
      // Clears only this item's copy. If two claims name the same lead and one is enriched, that
      // one keeps the contact fields and the other loses them.
      if (!item.claimed.enriched) clear_defendant_contact_fields(*item.lead);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace records
