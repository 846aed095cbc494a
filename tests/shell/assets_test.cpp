/*
 * Checks how a request path is turned into a stored file and its unpacked body. The lookup tests
 * hand serve a table they compress themselves, so they know the exact bodies, while the builtin
 * tests use the table linked into the program. A path that names no file is answered with the
 * index page, so success alone does not prove that a file was found; the tests compare bodies and
 * content types as well. HTML pages differ from other files in that the style nonce of the running
 * process is written into them while they are served.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::assets::StoredAsset;

// A table built in the test: each file is Brotli-compressed like the build does it.
class Table {
 public:
  struct File {
    std::string path, content_type, body;
  };
  // The entries point into the strings held by this object, so the table must outlive its span.
  // The files are moved into place first and not changed afterwards.
  explicit Table(std::vector<File> files) : files_(std::move(files)) {
    for (const File& f : files_) {
      // size goes in as the room available and comes back as the number of bytes written, which is
      // why the buffer is cut to it before the entry is made.
      std::size_t size = BrotliEncoderMaxCompressedSize(f.body.size()) + 64;
      std::string& packed = packed_.emplace_back(size, '\0');
      EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                        f.body.size(), reinterpret_cast<const std::uint8_t*>(f.body.data()),
                                        &size, reinterpret_cast<std::uint8_t*>(packed.data())));
      packed.resize(size);
      // The last number is the unpacked size, next to the packed one; the concurrency test
      // compares served bodies with it.
      entries_.push_back({f.path, f.content_type, reinterpret_cast<const unsigned char*>(packed.data()),
                          packed.size(), f.body.size()});
    }
  }
  std::span<const StoredAsset> span() const { return entries_; }

 private:
  std::vector<File> files_;
  // A deque leaves its elements where they are when it grows. In a vector the strings would move,
  // and a short one, which keeps its bytes inside the string object, would leave its entry with a
  // dangling pointer.
  std::deque<std::string> packed_;
  std::vector<StoredAsset> entries_;
};

// Sorted by path, as the build writes it.
const Table& site() {
  // Being static, the table is compressed once and its bytes stay valid for the rest of the run.
  static const Table table({
      {"/about.html", "text/html", "about page"},
      {"/assets/app x.js", "text/javascript", "spaced script"},
      {"/assets/index-1a2b3c4d.css", "text/css", "body{}"},
      {"/assets/index-1a2b3c4d.js", "text/javascript", "console.log(1)"},
      {"/docs/index.html", "text/html", "docs index"},
      {"/index.html", "text/html", "<div id=\"root\"></div>"},
      {"/logo.svg", "image/svg+xml", "<svg/>"},
      {"/secret.txt", "text/plain", "not for traversal"},
  });
  return table;
}

TEST(AssetsServe, LooksUpPathsLikeThePageExpects) {
  struct Case {
    std::string_view request, body, content_type;
  };
  // Besides the exact name, a path may reach a file without its .html ending ("/about"), through
  // the index.html of a folder ("/docs") or with a slash at the end. Percent escapes are decoded
  // first and letter case counts. "/assets" is a folder without an index.html, so it gets the
  // page.
  const Case cases[] = {
      {"/", "<div id=\"root\"></div>", "text/html"},
      {"", "<div id=\"root\"></div>", "text/html"},
      {"/index.html", "<div id=\"root\"></div>", "text/html"},
      {"/assets/index-1a2b3c4d.css", "body{}", "text/css"},
      {"/assets/index-1a2b3c4d.js", "console.log(1)", "text/javascript"},
      {"/assets/index-1a2b3c4d.js/", "console.log(1)", "text/javascript"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/about", "about page", "text/html"},
      {"/docs", "docs index", "text/html"},
      {"/docs/", "docs index", "text/html"},
      {"/assets/app%20x.js", "spaced script", "text/javascript"},
      {"/%61ssets/index-1a2b3c4d.css", "body{}", "text/css"},
      {"/secret.txt", "not for traversal", "text/plain"},
      // Paths that name no file get the page.
      {"/leads/42", "<div id=\"root\"></div>", "text/html"},
      {"/assets", "<div id=\"root\"></div>", "text/html"},
      {"/ASSETS/index-1a2b3c4d.css", "<div id=\"root\"></div>", "text/html"},
      {"/assets/%zz.js", "<div id=\"root\"></div>", "text/html"},
      {"/%", "<div id=\"root\"></div>", "text/html"},
      // A ".." segment or a NUL byte never reaches a file, even one that exists.
      {"/assets/../secret.txt", "<div id=\"root\"></div>", "text/html"},
      {"/assets/%2e%2e/secret.txt", "<div id=\"root\"></div>", "text/html"},
      {"/..", "<div id=\"root\"></div>", "text/html"},
      {"/secret.txt%00.js", "<div id=\"root\"></div>", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto served = shell::assets::serve(site().span(), c.request);
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(served->body, c.body);
    EXPECT_EQ(served->content_type, c.content_type);
  }
}

TEST(AssetsServe, FailsWithoutAPageAndOnCorruptBytes) {
  // Without an /index.html there is nothing to fall back on, so an unknown path becomes an error,
  // while the files that do exist are still served.
  Table no_page({{"/app.js", "text/javascript", "x"}});
  auto missing = shell::assets::serve(no_page.span(), "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "asset not found: /nowhere");
  EXPECT_TRUE(shell::assets::serve(no_page.span(), "/app.js"));

  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  // The entry is found, but its bytes are not a Brotli stream. The error names the stored path,
  // /index.html, although the request was for "/".
  const StoredAsset corrupt[] = {{"/index.html", "text/html", garbage, sizeof garbage, 100}};
  auto broken = shell::assets::serve(corrupt, "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "asset is corrupt: /index.html");
}

// Pages carry the launch's style nonce wherever the build wrote the placeholder; other files and
// the nonce itself stay the same from request to request.
TEST(Assets, PagesCarryTheStyleNonceOfTheLaunch) {
  const std::string placeholder(shell::assets::kStyleNoncePlaceholder);
  // The page holds the placeholder twice, so replacing just the first one would fail. The script
  // holds it too and must come out unchanged, because only pages are filled in.
  const Table table({
      {"/app.js", "text/javascript", "const n = '" + placeholder + "';"},
      {"/index.html", "text/html", "style-src 'nonce-" + placeholder + "'|<meta nonce=\"" + placeholder + "\">"},
  });
  const std::string& nonce = shell::assets::style_nonce();
  // 24 characters of this alphabet carry 6 bits each, 144 bits or 18 bytes, which is why no
  // padding sign is expected.
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{24}"))) << nonce;
  EXPECT_NE(nonce, placeholder);
  // The same address means one stored nonce for the whole process, so a page's header text and its
  // tags cannot get different values between calls.
  EXPECT_EQ(&shell::assets::style_nonce(), &nonce);

  auto page = shell::assets::serve(table.span(), "/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->body, "style-src 'nonce-" + nonce + "'|<meta nonce=\"" + nonce + "\">");
  EXPECT_EQ(shell::assets::serve(table.span(), "/index.html")->body, page->body);
  EXPECT_EQ(shell::assets::serve(table.span(), "/app.js")->body, "const n = '" + placeholder + "';");
  EXPECT_EQ(shell::assets::serve("/")->body.find(placeholder), std::string::npos);
}

// The table built from dist/ (or the placeholder page when the front end was not built).
TEST(AssetsBuiltin, ServesTheBuiltPageAndTheFilesItNames) {
  auto table = shell::assets::builtin_table();
  ASSERT_FALSE(table.empty());
  // Strictly ascending also rules out a path that appears twice.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);

  auto page = shell::assets::serve("/");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("<html lang=\"en\">"), std::string::npos);

  // Every script, stylesheet and icon the page names is served with its own type.
  const std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), reference); it != std::sregex_iterator();
       ++it) {
    std::string path = (*it)[1];
    SCOPED_TRACE(path);
    auto served = shell::assets::serve(path);
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_FALSE(served->body.empty());
    // For other endings the expected type is the served one itself, so these files are checked
    // just for a body that is not empty and not the page.
    std::string_view expected = path.ends_with(".js")    ? "text/javascript"
                                : path.ends_with(".css") ? "text/css"
                                : path.ends_with(".svg") ? "image/svg+xml"
                                                         : served->content_type;
    EXPECT_EQ(served->content_type, expected);
    // A file missing from the table would be answered with the page and still count as served.
    // Comparing the bodies exposes that.
    EXPECT_NE(served->body, page->body);
  }
}

TEST(AssetsBuiltin, ConcurrentFirstUseYieldsTheSameBodies) {
  auto table = shell::assets::builtin_table();
  std::vector<std::string> expected;
  // The reference bodies are fetched on one thread before the others start, through the overload
  // that takes a table.
  for (const StoredAsset& a : table) expected.push_back(shell::assets::serve(table, a.path).value().body);

  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read after
  // join.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < table.size(); ++i) {
          auto served = shell::assets::serve(table[i].path);
          // The unpacked size must match as well. For a page that carries the placeholder this
          // holds only if the nonce is exactly as long as the placeholder.
          if (!served || served->body != expected[i] || served->body.size() != table[i].size) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
