#include "shell/dialog_commands.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid.h"
#include "shell/call_signal.h"
#include "shell/file_grants.h"
#include "shell/window/file_chooser.h"

namespace shell {
// Defined in window_module.cpp: a symbol of the window module, or null when no window runs.
void* window_module_symbol(const char* name);

namespace {

namespace fs = std::filesystem;

enum class Kind { Save, Open };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  Kind kind = Kind::Save;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

std::string kind_name(Kind k) { return k == Kind::Save ? "save" : "open"; }

kv::Result<std::string> optional_text(const codec::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return kv::fail(fmt::format("The dialog option {} must be a text", key));
  return it->get<std::string>();
}

kv::Result<bool> optional_flag(const codec::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return kv::fail(fmt::format("The dialog option {} must be true or false", key));
  return it->get<bool>();
}

kv::Result<std::vector<FileFilter>> read_filters(const codec::Json& o) {
  std::vector<FileFilter> out;
  auto it = o.find("filters");
  if (it == o.end() || it->is_null()) return out;
  constexpr std::string_view bad = "The dialog option filters must be a list of {name, extensions}";
  if (!it->is_array()) return kv::fail(std::string(bad));
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return kv::fail(std::string(bad));
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return kv::fail(std::string(bad));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

kv::Result<DialogOptions> read_options(Invocation& in, Kind kind) {
  auto given = TRY(in.arg<std::optional<codec::Json>>("options"));
  codec::Json o = given ? *given : codec::Json::object();
  if (!o.is_object()) return kv::fail("The dialog options must be an object");
  DialogOptions options;
  options.kind = kind;
  options.title = TRY(optional_text(o, "title"));
  options.default_path = TRY(optional_text(o, "defaultPath"));
  options.filters = TRY(read_filters(o));
  if (kind == Kind::Open) {
    if (TRY(optional_flag(o, "multiple"))) return kv::fail("Choosing several files at once is not supported");
    if (TRY(optional_flag(o, "directory"))) return kv::fail("Choosing a folder is not supported");
  }
  return options;
}

// The user's Documents folder when there is one, else the home folder.
fs::path default_folder() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  std::error_code ec;
  fs::path documents = fs::path(home) / "Documents";
  return fs::is_directory(documents, ec) ? documents : fs::path(home);
}

// Where the chooser starts and the name it suggests, from the default path.
std::pair<fs::path, std::string> start_point(const DialogOptions& o) {
  fs::path given(o.default_path);
  fs::path folder = default_folder();
  if (o.default_path.empty()) return {folder, ""};
  fs::path full = (given.is_absolute() ? given : folder / given).lexically_normal();
  std::error_code ec;
  if (fs::is_directory(full, ec)) return {full, ""};
  return {full.parent_path(), full.filename().string()};
}

// The extensions the filters allow (lower case, no dot); empty when any name will do.
std::vector<std::string> allowed_extensions(const std::vector<FileFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters)
    for (auto e : f.extensions) {
      while (!e.empty() && (e.front() == '*' || e.front() == '.')) e.erase(0, 1);
      if (e.empty()) return {};
      out.push_back(core::ascii_lower(e));
    }
  return out;
}

// A checked answer and, for a save, its folder opened once for both the checks and the grant.
struct Chosen {
  fs::path path;
  std::shared_ptr<const GrantedFolder> folder;
};

// An answer typed into a page dialog, checked as the desktop chooser would have: absolute, in
// an existing folder of the user's, not a folder, not hidden (as typed, nor the folder it
// resolves to through links), named as the filters ask; an existing file must be a regular
// file of the user's; for open it must exist.
kv::Result<Chosen> check_answer(const DialogOptions& options, const std::string& text) {
  if (text.empty()) return kv::fail("No file path was given");
  fs::path p(text);
  if (!p.is_absolute()) return kv::fail(fmt::format("{} is not an absolute path", text));
  p = p.lexically_normal();
  std::error_code ec;
  if (!p.has_filename() || fs::is_directory(p, ec)) return kv::fail(fmt::format("{} is a folder", text));
  const auto hidden = [](const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part.native().starts_with('.'); });
  };
  const auto hidden_text = fmt::format("{} is hidden or in a hidden folder", text);
  if (hidden(p.relative_path())) return kv::fail(hidden_text);
  if (auto allowed = allowed_extensions(options.filters); !allowed.empty()) {
    auto ext = core::ascii_lower(p.extension().string());
    if (ext.empty() || std::find(allowed.begin(), allowed.end(), ext.substr(1)) == allowed.end()) {
      std::string names;
      for (std::size_t i = 0; i < allowed.size(); ++i)
        names += (i == 0 ? "." : i + 1 == allowed.size() ? " or ." : ", .") + allowed[i];
      return kv::fail(fmt::format("{} does not end in {}", text, names));
    }
  }
  fs::path parent = p.parent_path();
  auto opened = std::make_shared<const GrantedFolder>(parent);
  struct stat folder {};
  const bool found = opened->fd >= 0 ? ::fstat(opened->fd, &folder) == 0 : ::stat(parent.c_str(), &folder) == 0;
  if (!found || !S_ISDIR(folder.st_mode)) return kv::fail(fmt::format("The folder {} does not exist", parent.string()));
  if (folder.st_uid != ::geteuid() && !(folder.st_mode & S_ISVTX))
    return kv::fail(fmt::format("The folder {} belongs to another user", parent.string()));
  // A visibly named link may lead into a hidden folder.
  fs::path real = opened->fd >= 0 ? opened->real_path() : fs::canonical(parent, ec);
  if (real.empty() || hidden(real.relative_path())) return kv::fail(hidden_text);
  struct stat file {};
  const std::string name = p.filename().string();
  bool exists = opened->fd >= 0 ? ::fstatat(opened->fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0
                                : ::lstat(p.c_str(), &file) == 0;
  if (options.kind == Kind::Open && !exists) return kv::fail(fmt::format("The file {} does not exist", text));
  if (exists && !S_ISREG(file.st_mode)) return kv::fail(fmt::format("{} is not a regular file", text));
  if (exists && file.st_uid != ::geteuid()) return kv::fail(fmt::format("{} belongs to another user", text));
  return Chosen{p, std::move(opened)};
}

codec::Json options_json(const DialogOptions& o) {
  codec::Json filters = codec::Json::array();
  for (const auto& f : o.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"title", o.title}, {"defaultPath", o.default_path}, {"filters", filters}};
}

// The dialogs shown by pages. One request is open at a time: a newer one ends the older one
// (answered null), so a page that was reloaded or closed never blocks the next dialog.
class PageDialogs {
 public:
  std::optional<fs::path> ask(App& app, const DialogOptions& options, const std::shared_ptr<CallSignal>& caller) {
    auto request = std::make_shared<Request>();
    request->options = options;
    request->nonce = core::random_hex(16);  // ties a page's answer to the request it saw
    codec::Json closed_earlier;
    {
      std::lock_guard lock(m_);
      request->id = ++last_id_;
      if (open_) closed_earlier = finish(std::nullopt);
      open_ = request;
      request->event = {{"id", request->id},
                        {"kind", kind_name(options.kind)},
                        {"options", options_json(options)},
                        {"defaultFolder", default_folder().string()},
                        {"nonce", request->nonce}};
    }
    if (!closed_earlier.is_null()) app.emit("dialog:closed", closed_earlier);
    app.emit("dialog:request", request->event);

    // A caller that went away (a page reloaded) can take no answer: its request ends.
    const auto watch = caller ? caller->on_end([this, &app, request] { end(app, request); }) : 0;
    std::unique_lock lock(m_);
    bool answered = cv_.wait_for(lock, wait_, [&] { return request->done; });
    lock.unlock();
    if (caller) caller->forget(watch);
    if (!answered) end(app, request);
    lock.lock();
    return request->answer;
  }

  // A page's answer: null cancels; a path is checked first. A request already over is ignored;
  // the open one needs the nonce its request event carried.
  // An existing file is replaced only when `replace` says so; until then the answer is
  // Answer::Exists and the request stays open.
  enum class Answer { Done, Exists };
  kv::Result<Answer> answer(App& app, std::int64_t id, const std::string& nonce, const std::optional<std::string>& text,
                            bool replace) {
    std::unique_lock lock(m_);
    if (!open_ || open_->id != id) return Answer::Done;
    if (nonce.size() != open_->nonce.size() ||
        CRYPTO_memcmp(nonce.data(), open_->nonce.data(), nonce.size()) != 0)
      return kv::fail("The answer does not belong to the open file dialog");
    std::optional<fs::path> chosen;
    if (text) {
      auto checked = TRY(check_answer(open_->options, *text));
      if (open_->options.kind == Kind::Save) {
        std::error_code ec;
        if (!replace && fs::exists(checked.path, ec)) return Answer::Exists;
        file_grants().grant_once(checked.path, std::move(checked.folder));
      } else {
        file_grants().grant_open(checked.path);
      }
      chosen = std::move(checked.path);
    }
    auto closed = finish(chosen);
    lock.unlock();
    app.emit("dialog:closed", closed);
    return Answer::Done;
  }

  codec::Json pending() const {
    std::lock_guard lock(m_);
    return open_ ? open_->event : codec::Json(nullptr);
  }

  void set_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_);
    wait_ = wait;
  }

 private:
  struct Request {
    std::int64_t id = 0;
    DialogOptions options;
    std::string nonce;
    codec::Json event;
    bool done = false;
    std::optional<fs::path> answer;
  };

  // Ends `request` unanswered when it is still the open one.
  void end(App& app, const std::shared_ptr<Request>& request) {
    std::unique_lock lock(m_);
    if (open_ != request) return;
    auto closed = finish(std::nullopt);
    lock.unlock();
    app.emit("dialog:closed", closed);
  }

  // Ends the open request with `answer`; the "dialog:closed" payload to send. Lock held.
  codec::Json finish(std::optional<fs::path> answer) {
    open_->answer = std::move(answer);
    open_->done = true;
    codec::Json closed{{"id", open_->id}};
    open_.reset();
    cv_.notify_all();
    return closed;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Request> open_;
  std::int64_t last_id_ = 0;
  std::chrono::milliseconds wait_ = std::chrono::minutes(5);
};

PageDialogs& page_dialogs() {
  static PageDialogs dialogs;
  return dialogs;
}

// The desktop chooser of the window module; one at a time.
kv::Result<std::optional<fs::path>> run_chooser(KvFileChooserRun run, const DialogOptions& o) {
  static std::atomic<bool> showing{false};
  bool expected = false;
  if (!showing.compare_exchange_strong(expected, true)) return kv::fail("A file dialog is already open");
  struct Release {
    ~Release() { showing = false; }
  } release;

  auto [folder, name] = start_point(o);
  std::string folder_text = folder.string();
  std::string title = !o.title.empty() ? o.title : (o.kind == Kind::Save ? "Save File" : "Open File");
  std::vector<std::vector<const char*>> extensions;
  std::vector<KvFileFilter> filters;
  for (const auto& f : o.filters) {
    auto& list = extensions.emplace_back();
    for (const auto& e : f.extensions) list.push_back(e.c_str());
  }
  for (std::size_t i = 0; i < o.filters.size(); ++i)
    filters.push_back({o.filters[i].name.c_str(), extensions[i].data(), extensions[i].size()});
  KvFileChooserRequest request{o.kind == Kind::Save ? 1 : 0, title.c_str(), folder_text.c_str(), name.c_str(),
                               filters.data(), filters.size()};
  std::string chosen;
  int got = run(&request, [](void* out, const char* path) { *static_cast<std::string*>(out) = path ? path : ""; },
                &chosen);
  if (!got || chosen.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(chosen).lexically_normal());
}

kv::Result<codec::Json> show_dialog(Invocation& in, Kind kind) {
  auto options = TRY(read_options(in, kind));
  std::optional<fs::path> chosen;
  if (auto run = reinterpret_cast<KvFileChooserRun>(window_module_symbol("kestrelvane_file_chooser_run"))) {
    chosen = TRY(run_chooser(run, options));
    if (chosen && kind == Kind::Save) file_grants().grant_once(*chosen);
    if (chosen && kind == Kind::Open) file_grants().grant_open(*chosen);
  } else {
    // Without a page listening nobody could answer; the page's answer is checked and granted
    // by `dialog_answer`.
    if (in.app().events().subscribers() == 0) return kv::fail("No page is open to show the file dialog");
    chosen = page_dialogs().ask(in.app(), options, in.caller());
  }
  return chosen ? codec::Json(chosen->string()) : codec::Json(nullptr);
}

kv::Result<codec::Json> save_dialog(Invocation& in) { return show_dialog(in, Kind::Save); }

kv::Result<codec::Json> open_dialog(Invocation& in) { return show_dialog(in, Kind::Open); }

kv::Result<codec::Json> dialog_answer(Invocation& in) {
  auto id = TRY(in.arg<std::int64_t>("id"));
  auto nonce = TRY(in.arg<std::optional<std::string>>("nonce"));
  auto path = TRY(in.arg<std::optional<std::string>>("path"));
  auto replace = TRY(in.arg<std::optional<bool>>("replace"));
  auto outcome = TRY(page_dialogs().answer(in.app(), id, nonce.value_or(""), path, replace.value_or(false)));
  return outcome == PageDialogs::Answer::Exists ? codec::Json("exists") : codec::Json(nullptr);
}

kv::Result<codec::Json> dialog_pending(Invocation&) { return page_dialogs().pending(); }

kv::Result<codec::Json> write_file(Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto data = TRY(in.arg<std::vector<std::uint8_t>>("data"));
  auto target = TRY(file_grants().check(path));
  TRY(replace_file(target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  return codec::Json(nullptr);
}

}  // namespace

void set_page_dialog_wait(std::chrono::milliseconds wait) { page_dialogs().set_wait(wait); }

void register_dialog_commands(Dispatcher& d) {
  // They wait on a person; a page's request ends when the call that opened it is gone.
  d.add("plugin:dialog|save", Mode::Task, save_dialog);
  d.add("plugin:dialog|open", Mode::Task, open_dialog);
  d.add("plugin:fs|write_file", Mode::Task, write_file);
  d.add("dialog_answer", Mode::Immediate, dialog_answer);
  d.add("dialog_pending", Mode::Immediate, dialog_pending);
}

}  // namespace shell
