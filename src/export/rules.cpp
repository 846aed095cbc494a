/*
 * Turns export rules into the text of a lead's extra columns by testing conditions on a map of
 * field texts and producing a value from it. For each column, apply_rules_to_map walks the rules
 * in order, evaluate_condition_group picks the winner through evaluate_rule_clause, and the
 * winner's action or the first candidate's fallback gives the text. Comparisons and calculations
 * share read_number, which decides whether a text counts as a number at all. Nothing here reports
 * an error: an absent field reads as empty text, a refused pattern as no match and an unreadable
 * number in a calculation as zero. The only state kept between calls is the per-thread cache of
 * compiled patterns.
 */
#include "export/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/unicode.h"
#include "export/data.h"

namespace exports {
namespace {

using namespace records;

// Serves as the absolute tolerance of equals and as the bound below which calculate treats a
// divisor as zero. It absorbs rounding only near small values: 0.3 and 0.30000000000000004 count
// as equal, while from 2 upwards neighbouring doubles already lie further apart than this.
constexpr double kEpsilon = 2.220446049250313e-16;

std::string lower(std::string_view s) { return core::lower_text(s); }

// Folds only A to Z, so any other letter, such as an accented one, must match byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool iequal_word(std::string_view s, std::string_view word) { return ascii_iequal(s, word); }

// Drops the marks wherever they stand, without checking the grouping: "$1,250.00" becomes
// "1250.00", and "1,2" becomes "12".
std::string without_money_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '$' && c != ',') out += c;
  return out;
}

// An absent field and an empty one look the same to every caller, so IsEmpty holds for a field the
// map does not have.
std::string_view field_text(const LeadFieldMap& map, std::string_view name) {
  return lookup_rule_field(map, name).value_or(std::string_view());
}

bool equals(std::string_view f, std::string_view v, bool case_sensitive) {
  if (case_sensitive) return f == v;
  // Numbers are compared by value only when case is ignored: "1.0" equals "1" here but not in the
  // case-sensitive branch. Money marks are not removed, so "$5" and "5" stay different, unlike in
  // ordered.
  auto a = read_number(f), b = read_number(v);
  if (a && b) return std::fabs(*a - *b) < kEpsilon;
  return ascii_iequal(f, v);
}

// Compares by value when both sides are numbers once the money marks are gone, so "$1,200" is
// greater than "900". If either side is not a number, the original texts are compared byte by
// byte, which puts dates written like 2024-01-05 in calendar order. An empty field then sorts
// before any non-empty value.
bool ordered(RuleOperator op, std::string_view f, std::string_view v) {
  auto a = read_number(without_money_marks(f)), b = read_number(without_money_marks(v));
  if (a && b) {
    switch (op) {
      case RuleOperator::GreaterThan: return *a > *b;
      case RuleOperator::LessThan: return *a < *b;
      case RuleOperator::GreaterThanOrEqual: return *a >= *b;
      // Stands for LessThanOrEqual, so evaluate_rule_clause must pass only the four ordering
      // operators.
      default: return *a <= *b;
    }
  }
  const int c = f.compare(v);
  switch (op) {
    case RuleOperator::GreaterThan: return c > 0;
    case RuleOperator::LessThan: return c < 0;
    case RuleOperator::GreaterThanOrEqual: return c >= 0;
    default: return c <= 0;
  }
}

// Compiled patterns of this thread, by case flag and pattern; null for a refused pattern.
const RE2* compiled_pattern(std::string_view pattern, bool case_sensitive) {
  // One cache per thread needs no lock. The map owns each RE2 through a pointer, so a rehash does
  // not move the pattern a caller is using.
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::string key;
  key.reserve(pattern.size() + 1);
  // The leading letter keeps the two case variants of one pattern apart, since the flag is
  // compiled into the RE2 object.
  key += case_sensitive ? 'S' : 'I';
  key += pattern;
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  // Bounds the memory by dropping the whole cache at 256 entries. This destroys every pattern
  // handed out before on this thread, so a returned pointer must not be kept across another call.
  if (cache.size() >= 256) cache.clear();
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(kPatternMemoryBudget);
  auto re = std::make_unique<RE2>(pattern, options);
  // The refusal is cached as null too, so a bad pattern is not compiled again for each lead.
  if (!re->ok()) re.reset();
  return cache.emplace(std::move(key), std::move(re)).first->second.get();
}

bool pattern_match(std::string_view f, std::string_view pattern, bool case_sensitive) {
  // Checked before the cache is touched, so an overlong pattern never becomes a key.
  if (pattern.size() > kMaxPatternBytes) return false;
  const RE2* re = compiled_pattern(pattern, case_sensitive);
  // The match may lie anywhere in the field; a pattern needs its own ^ and $ to cover the whole
  // text. An empty pattern matches every field.
  return re != nullptr && RE2::PartialMatch(f, *re);
}

// Splits the value at commas and holds when the field contains one of the trimmed pieces, not only
// when it equals one: the field "Broward County" passes the list "Dade, Broward".
bool one_of(std::string_view f, std::string_view v, bool case_sensitive) {
  const std::string lf = case_sensitive ? std::string() : lower(f);
  std::size_t start = 0;
  while (start <= v.size()) {
    const auto comma = v.find(',', start);
    const auto end = comma == std::string_view::npos ? v.size() : comma;
    const auto piece = core::trim_unicode_space(v.substr(start, end - start));
    // An empty piece would be found in every field, so "a,,b" or a trailing comma would always
    // match. A list without any real piece gives false, which makes IsNotOneOf true.
    if (!piece.empty()) {
      if (case_sensitive ? f.find(piece) != std::string_view::npos : lf.find(lower(piece)) != std::string::npos)
        return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// An empty value is found in every text, so Contains without a value holds and NotContains does
// not. The same goes for starts_with and ends_with.
bool contains(std::string_view f, std::string_view v, bool cs) {
  return cs ? f.find(v) != std::string_view::npos : lower(f).find(lower(v)) != std::string::npos;
}
bool starts_with(std::string_view f, std::string_view v, bool cs) {
  return cs ? f.starts_with(v) : std::string_view(lower(f)).starts_with(lower(v));
}
bool ends_with(std::string_view f, std::string_view v, bool cs) {
  return cs ? f.ends_with(v) : lower(f).ends_with(lower(v));
}

std::string fixed_text(double v, std::size_t decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  decimals = std::min<std::size_t>(decimals, 65535);
  // The largest double has 309 digits before the point, so 400 extra bytes leave room for them,
  // the sign and the point. The cap above keeps a huge decimals setting from demanding a huge
  // buffer.
  std::string buf(decimals + 400, '\0');
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                                 static_cast<int>(decimals));
  if (ec != std::errc()) return "NaN";
  buf.resize(static_cast<std::size_t>(end - buf.data()));
  return buf;
}

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3).
std::string saturated_integer(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return "0";
  // The limits are tested first because converting a double outside the int64 range is undefined.
  // This literal is stored as 2 to the 63rd, one above the largest int64, hence the >=.
  if (r >= 9223372036854775807.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (r <= -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(r));
}

double clamp_low(double v, std::optional<double> m) {
  if (!m || std::isnan(*m)) return v;
  // std::max would hand a NaN value back unchanged, as comparisons with NaN are false; the bound
  // is used instead. A NaN bound counts as no bound.
  if (std::isnan(v)) return *m;
  return std::max(v, *m);
}
double clamp_high(double v, std::optional<double> m) {
  if (!m || std::isnan(*m)) return v;
  if (std::isnan(v)) return *m;
  return std::min(v, *m);
}

// The steps run in a fixed order: read, convert cents, operate, round, clamp, format. With the
// field "$1,250.50", Percentage with operand 10 gives 125.05, rounding up to a step of 5 gives
// 130, a maximum of 100 gives 100, and Currency prints "$100.00".
std::string calculate(const CalculationAction& a, const LeadFieldMap& map) {
  const auto source = lookup_rule_field(map, a.source_field);
  const std::string cleaned = without_money_marks(source ? *source : std::string_view("0"));
  // Text that is not a number counts as 0, like an absent field, so the operation still runs: Add
  // with operand 5 then gives 5.
  double x = read_number(core::trim_unicode_space(cleaned)).value_or(0.0);
  if (a.input_is_cents) x /= 100;
  const double o = a.operand;
  double v = 0;
  switch (a.operation) {
    case CalculationOperation::Multiply: v = x * o; break;
    // Dividing by zero, or by an operand within kEpsilon of it, leaves the value as it was instead
    // of giving infinity.
    case CalculationOperation::Divide: v = std::fabs(o) > kEpsilon ? x / o : x; break;
    case CalculationOperation::Add: v = x + o; break;
    case CalculationOperation::Subtract: v = x - o; break;
    case CalculationOperation::Percentage: v = o / 100 * x; break;
    case CalculationOperation::Set: v = o; break;
  }
  // Rounding needs both a positive step and a direction; with either missing the value passes
  // through. The step check also keeps the division below from dividing by zero.
  if (a.round_to_nearest && *a.round_to_nearest > 0 && a.round_direction) {
    const double s = *a.round_to_nearest;
    const double q = v / s;
    switch (*a.round_direction) {
      case RoundDirection::Up: v = s * std::ceil(q); break;
      case RoundDirection::Down: v = s * std::floor(q); break;
      case RoundDirection::Nearest: v = s * std::round(q); break;
    }
  }
  // Clamping follows rounding, so a bound that is not a multiple of the step can be the result.
  // The maximum is applied last and wins when the minimum lies above it.
  v = clamp_high(clamp_low(v, a.min_clamp), a.max_clamp);
  switch (a.output_format) {
    case OutputFormat::Currency: return "$" + fixed_text(v, 2);
    case OutputFormat::Decimal: return fixed_text(v, a.round_decimals.value_or(2));
    case OutputFormat::Pennies: return saturated_integer(v * 100);
    case OutputFormat::Integer: return saturated_integer(v);
    case OutputFormat::Raw: return number_text(v);
  }
  return number_text(v);
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
void cut_to(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  text.resize(core::utf8_prefix_length(text, limit));
}

struct Expansion {
  std::string text;
  bool cut = false;
};

// The text filled in so far, cut at kMaxExpandedBytes (never inside a UTF-8 sequence).
class ExpandedText {
 public:
  // False once the text is full (and cut).
  bool append(std::string_view piece) {
    if (e_.cut) return false;
    if (e_.text.size() + piece.size() <= kMaxExpandedBytes) {
      e_.text.append(piece);
      return true;
    }
    // Takes one byte more than fits on purpose. At exactly the limit cut_to would return early and
    // could leave half a character at the end; with 65530 bytes held and a longer piece, 7 bytes
    // are added and the 65537 are then cut back to a character boundary.
    e_.text.append(piece.substr(0, kMaxExpandedBytes + 1 - e_.text.size()));
    cut();
    return false;
  }
  void cut() {
    cut_to(e_.text, kMaxExpandedBytes);
    e_.cut = true;
  }
  bool full() const { return e_.cut; }
  Expansion take() { return std::move(e_); }

 private:
  Expansion e_;
};

// The value a placeholder name fills in: the entry of that key, else the entry whose key with
// its first character upper-cased is the name (the smallest such key when several are).
class PlaceholderValues {
 public:
  // Keeps a reference to the map, and the aliases and returned values are views into it, so the
  // map must outlive this object and stay unchanged meanwhile.
  explicit PlaceholderValues(const LeadFieldMap& map) : map_(map) {}
  std::optional<std::string_view> value_of(std::string_view name) {
    if (auto it = map_.find(std::string(name)); it != map_.end()) return it->second;
    // Built at the first name that is not an exact key, so templates that use the keys as they are
    // never pay for it.
    if (!aliases_) {
      aliases_.emplace();
      for (const auto& [key, value] : map_) {
        if (key.empty()) continue;
        // Gives the byte length of the first character, so a multi-byte letter is upper-cased
        // whole.
        const auto first = core::decode_utf8_at(key, 0);
        auto upper_first = core::upper_text(std::string_view(key).substr(0, first.size)) + key.substr(first.size);
        auto [at, fresh] = aliases_->try_emplace(std::move(upper_first), key, value);
        // The map's iteration order is unspecified; taking the smallest key makes the choice the
        // same on every run.
        if (!fresh && key < at->second.first) at->second = {key, value};
      }
    }
    if (auto it = aliases_->find(std::string(name)); it != aliases_->end()) return it->second.second;
    return std::nullopt;
  }

 private:
  const LeadFieldMap& map_;
  std::optional<std::unordered_map<std::string, std::pair<std::string_view, std::string_view>>> aliases_;
};

// The template with each {K} replaced by the value of K (see PlaceholderValues), in one pass
// over the template: a value is inserted as it is, never scanned for placeholders itself. A
// placeholder name holds no brace. Once the text passes kMaxExpandedBytes it is cut there.
Expansion expand_template(const std::string& tmpl, const LeadFieldMap& map) {
  ExpandedText out;
  // An oversized template is cut without being filled in, so its placeholders stay as written even
  // if their values would have made it shorter.
  if (tmpl.size() > kMaxExpandedBytes) {
    out.append(tmpl);
    return out.take();
  }
  PlaceholderValues values(map);
  std::string_view text = tmpl;
  while (!out.full()) {
    const auto open = text.find('{');
    if (open == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    const auto rest = text.substr(open + 1);
    const auto close = rest.find_first_of("{}");
    if (close == std::string_view::npos || rest[close] == '{') {
      // No placeholder starts at this brace.
      const auto literal = close == std::string_view::npos ? rest.size() : close;
      // Copies this brace and the text up to the next opening brace, which is then tried as a
      // start of its own: "{a{b}" yields "{a" followed by the value of b. With no further brace
      // the rest of the template is copied.
      out.append(text.substr(open, literal + 1));
      text = rest.substr(literal);
      continue;
    }
    // An unknown name stays in the output with both its braces, which makes a misspelt placeholder
    // visible.
    if (auto value = values.value_of(rest.substr(0, close)))
      out.append(*value);
    else
      out.append(text.substr(open, close + 2));
    text = rest.substr(close + 1);
  }
  return out.take();
}

// The action's output; `cut` is set when a template's expansion was cut.
std::string action_output(const RuleAction& action, const LeadFieldMap& map, bool& cut) {
  return std::visit(
      [&](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        // A further action type would fall into the last branch, which compiles only for types
        // with a template_text member.
        if constexpr (std::is_same_v<A, CalculationAction>) return calculate(a, map);
        else if constexpr (std::is_same_v<A, SetValueAction>) return a.value;
        else if constexpr (std::is_same_v<A, CopyFieldAction>) return std::string(field_text(map, a.source_field));
        else {
          auto e = expand_template(a.template_text, map);
          cut = e.cut;
          return std::move(e.text);
        }
      },
      action);
}

LeadFieldMap sample_map(const std::vector<std::pair<std::string, std::string>>& sample) {
  LeadFieldMap map;
  for (const auto& [key, value] : sample) {
    // Each sample is stored under its normalized name and under the name as given, because
    // placeholders look for exact keys first. Both writes overwrite, so a later pair replaces an
    // earlier one under the same key.
    map.insert_or_assign(normalize_field_name(key), value);
    map.insert_or_assign(key, value);
  }
  return map;
}

}  // namespace

// Checks the whole literal by hand before converting, since std::from_chars would accept a numeric
// prefix. "-.5", "5." and "1e3" pass; "", ".", "1e", "0x10" and " 5" do not, so callers trim the
// text themselves where blanks may occur.
std::optional<double> read_number(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view body = text.substr(i);
  if (iequal_word(body, "inf") || iequal_word(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequal_word(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0, j = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  }
  // Digits on both sides of the point are counted together, so one on either side is enough.
  if (digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  double out = 0;
  // Reads the text after the sign, because std::from_chars refuses a leading plus; the sign is put
  // back at the end.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = std::strtod(std::string(body).c_str(), nullptr);  // the nearest: infinity or zero
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

bool evaluate_rule_clause(const RuleClause& clause, const LeadFieldMap& map) {
  const std::string_view f = field_text(map, clause.field);
  // A clause without a value compares with the empty text, so Equals then holds for an empty or
  // absent field.
  const std::string_view v = clause.value ? std::string_view(*clause.value) : std::string_view();
  const bool cs = clause.case_sensitive;
  switch (clause.op) {
    case RuleOperator::Equals: return equals(f, v, cs);
    case RuleOperator::NotEquals: return !equals(f, v, cs);
    case RuleOperator::Contains: return contains(f, v, cs);
    case RuleOperator::NotContains: return !contains(f, v, cs);
    case RuleOperator::StartsWith: return starts_with(f, v, cs);
    case RuleOperator::EndsWith: return ends_with(f, v, cs);
    case RuleOperator::GreaterThan:
    case RuleOperator::LessThan:
    case RuleOperator::GreaterThanOrEqual:
    // The case flag is not passed on: when the texts are not numbers, ordering is by bytes and
    // capitals come before small letters.
    case RuleOperator::LessThanOrEqual: return ordered(clause.op, f, v);
    // A field of nothing but white space counts as empty.
    case RuleOperator::IsEmpty: return core::trim_unicode_space(f).empty();
    case RuleOperator::IsNotEmpty: return !core::trim_unicode_space(f).empty();
    case RuleOperator::RegexMatch: return pattern_match(f, v, cs);
    case RuleOperator::IsOneOf: return one_of(f, v, cs);
    case RuleOperator::IsNotOneOf: return !one_of(f, v, cs);
  }
  return false;
}

std::string evaluate_rule_action(const RuleAction& action, const LeadFieldMap& map) {
  bool cut = false;
  // The cut flag is dropped, so an export gets the shortened text without notice; only
  // run_rule_test reports it.
  return action_output(action, map, cut);
}

bool evaluate_condition_group(const RuleConditionGroup& group, const LeadFieldMap& map) {
  switch (group.logic) {
    case RuleLogic::Always: return true;
    case RuleLogic::And:
      for (const auto& c : group.clauses)
        if (!evaluate_rule_clause(c, map)) return false;
      return true;
    case RuleLogic::Or:
      // Without this line an Or group with no clauses would fail, while an empty And group holds;
      // both are meant to set no condition.
      if (group.clauses.empty()) return true;
      for (const auto& c : group.clauses)
        if (evaluate_rule_clause(c, map)) return true;
      return false;
  }
  return false;
}

// A fallback of neither kind gives the empty text.
std::string apply_fallback(const RuleFallback& fallback, const LeadFieldMap& map) {
  if (const auto* d = std::get_if<DefaultValueFallback>(&fallback)) return d->value;
  if (const auto* o = std::get_if<OriginalFieldFallback>(&fallback)) return std::string(field_text(map, o->field));
  return {};
}

std::vector<std::string> collect_rule_columns(const std::vector<ExportRule>& rules) {
  std::vector<std::string> columns;
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    // Names are compared exactly, so two spellings that differ only in case become two columns.
    if (std::find(columns.begin(), columns.end(), r.target_column) == columns.end()) columns.push_back(r.target_column);
  }
  return columns;
}

// The order of the rules is their priority. If rules A and B both target "Tier" and only B's
// conditions hold, B's action gives the value; if neither holds, A's fallback is used and B's is
// ignored.
std::vector<std::string> apply_rules_to_map(const std::vector<ExportRule>& rules,
                                            const std::vector<std::string>& columns, const LeadFieldMap& map) {
  std::vector<std::string> values;
  values.reserve(columns.size());
  for (const auto& column : columns) {
    const ExportRule* first = nullptr;
    const ExportRule* winner = nullptr;
    for (const auto& r : rules) {
      if (!r.enabled || r.target_column != column) continue;
      if (!first) first = &r;
      if (evaluate_condition_group(r.conditions, map)) {
        winner = &r;
        break;
      }
    }
    // Each branch adds exactly one value, which keeps value i under column i; a column without an
    // enabled rule gets an empty text.
    if (winner)
      values.push_back(evaluate_rule_action(winner->action, map));
    else if (first)
      values.push_back(apply_fallback(first->fallback, map));
    else
      values.emplace_back();
  }
  return values;
}

std::vector<std::string> apply_export_rules(const std::vector<ExportRule>& rules,
                                            const std::vector<std::string>& columns, const LeadExportInput& input) {
  // The field map is built once per lead and shared by all columns. Rules only read it, so the
  // result of one rule is not visible to another.
  return apply_rules_to_map(rules, columns, build_lead_field_map(input));
}

// Judges the one rule alone; in an export an earlier rule for the same column may win instead, or
// supply the fallback.
RuleTestResult run_rule_test(const RuleTestRequest& request) {
  const auto map = sample_map(request.sample_lead);
  const auto& rule = request.rule;
  RuleTestResult result;
  if (evaluate_condition_group(rule.conditions, map)) {
    result.matched = true;
    bool cut = false;
    result.output_value = action_output(rule.action, map, cut);
    result.explanation = "Conditions matched successfully. Output calculated for column '" + rule.target_column + "'.";
    if (cut) result.explanation += fmt::format(" The template output was cut at {} bytes.", kMaxExpandedBytes);
  } else {
    result.output_value = apply_fallback(rule.fallback, map);
    result.explanation = "Conditions did not match. Fallback value applied for column '" + rule.target_column + "'.";
  }
  return result;
}

}  // namespace exports
