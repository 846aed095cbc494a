#include "db/pg/with_list.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace db::pg {
namespace {

// The words of a statement's text, with the parenthesis depth each stands at; literals,
// quoted names and comments are passed over.
class Words {
 public:
  explicit Words(std::string_view sql) : s_(sql) {}

  // The next word, upper-cased, or nothing at the end.
  std::optional<std::string> next() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '(' || c == ')') {
        depth_ = c == '(' ? depth_ + 1 : std::max(depth_ - 1, 0);
        ++i_;
      } else if (c == '-' && at("--")) {
        skip_past("\n", i_ + 2);
      } else if (c == '/' && at("/*")) {
        skip_comment();
      } else if (c == '\'' || c == '"') {
        skip_quoted(c, false);
      } else if (c == '$' && dollar_tag()) {
        skip_past(*tag_, i_ + tag_->size());
      } else if (word_start(c)) {
        return word();
      } else {
        ++i_;
      }
    }
    return std::nullopt;
  }
  int depth() const { return depth_; }

 private:
  static bool word_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool word_part(char c) {
    return word_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
  }
  bool at(std::string_view text) const { return s_.substr(i_, text.size()) == text; }
  void skip_past(std::string_view end, std::size_t from) {
    const auto found = s_.find(end, from);
    i_ = found == std::string_view::npos ? s_.size() : found + end.size();
  }
  void skip_comment() {
    int open = 0;
    while (i_ < s_.size()) {
      if (at("/*")) {
        ++open;
        i_ += 2;
      } else if (at("*/")) {
        i_ += 2;
        if (--open == 0) return;
      } else {
        ++i_;
      }
    }
  }
  // A quoted text from its opening quote; a doubled quote stays inside, and so does a
  // backslash-escaped one in an E'' text.
  void skip_quoted(char quote, bool backslashes) {
    for (++i_; i_ < s_.size(); ++i_) {
      if (backslashes && s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == quote) {
        if (i_ + 1 >= s_.size() || s_[i_ + 1] != quote) {
          ++i_;
          return;
        }
        ++i_;
      }
    }
  }
  // A $tag$ opening a dollar-quoted text here (a parameter such as $1 is none).
  bool dollar_tag() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) return false;
    while (j < s_.size() && word_part(s_[j]) && s_[j] != '$') ++j;
    if (j >= s_.size() || s_[j] != '$') return false;
    tag_ = s_.substr(i_, j + 1 - i_);
    return true;
  }
  std::string word() {
    const std::size_t start = i_;
    while (i_ < s_.size() && word_part(s_[i_])) ++i_;
    std::string out(s_.substr(start, i_ - start));
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (out == "E" && i_ < s_.size() && s_[i_] == '\'') skip_quoted('\'', true);
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::optional<std::string_view> tag_;
};

}  // namespace

bool has_modifying_with(std::string_view sql) {
  Words words(sql);
  auto word = words.next();
  if (!word || *word != "WITH") return false;
  std::string before;
  while ((word = words.next())) {
    const bool modifying = *word == "INSERT" || *word == "UPDATE" || *word == "DELETE" || *word == "MERGE";
    if (modifying && words.depth() > 0 && before != "FOR" && before != "KEY") return true;
    before = std::move(*word);
  }
  return false;
}

}  // namespace db::pg
