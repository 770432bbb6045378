#include "platform/foundation/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

const char* const kBase = "http://a/b/c/d;p?q";

ZRBURLPtr url(std::string_view s) { return ZRBURL::URLWithString(s); }
std::string text(const ZRBURLPtr& u) { return u ? u->absoluteString() : "(null)"; }

// RFC 3986 normal and abnormal resolution examples, strict parser.
TEST(URLTest, ResolvesEveryRFC3986ExampleAgainstItsBase) {
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},                  {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},       {"/g", "http://a/g"},             {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},    {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},     {"g?y#s", "http://a/b/c/g?y#s"},  {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},     {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},          {"./", "http://a/b/c/"},          {"..", "http://a/b/"},
      {"../", "http://a/b/"},          {"../g", "http://a/b/g"},         {"../..", "http://a/"},
      {"../../", "http://a/"},         {"../../g", "http://a/g"},
      // abnormal
      {"../../../g", "http://a/g"},    {"../../../../g", "http://a/g"},  {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},         {"g.", "http://a/b/c/g."},        {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},     {"..g", "http://a/b/c/..g"},      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},    {"g/./h", "http://a/b/c/g/h"},    {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},  {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},    {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},    {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  // clang-format on
  auto base = url(kBase);
  ASSERT_TRUE(base);
  for (auto [reference, expected] : cases) {
    auto resolved = ZRBURL::URLWithString(reference, base);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    EXPECT_EQ(resolved->relativeString(), reference);
    EXPECT_EQ(resolved->baseURL(), base);
  }
}

TEST(URLTest, RelativeURLsAnswerForTheResolvedURLAndCompareByIt) {
  auto relative = ZRBURL::URLWithString("../users/a%20b?x=1#top",
                                        url("https://user:p%40ss@api.example.com:8443/v1/items/?page=2"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->scheme(), "https");
  EXPECT_EQ(relative->host(), "api.example.com");
  EXPECT_EQ(relative->port(), 8443);
  EXPECT_EQ(relative->password(), "p@ss");
  EXPECT_EQ(relative->path(), "/v1/users/a b");
  EXPECT_EQ(relative->percentEncodedPath(), "/v1/users/a%20b");
  EXPECT_EQ(relative->query(), "x=1");
  EXPECT_EQ(relative->fragment(), "top");
  EXPECT_EQ(relative->description(), "https://user:p%40ss@api.example.com:8443/v1/users/a%20b?x=1#top");

  auto same = url(relative->absoluteString());
  EXPECT_TRUE(relative->isEqual(*same));
  EXPECT_EQ(relative->hash(), same->hash());
  EXPECT_FALSE(relative->absoluteURL()->baseURL());
  EXPECT_FALSE(relative->isEqual(*url("https://api.example.com/")));
}

TEST(URLTest, RefusesWhatIsNotAnRFC3986Reference) {
  EXPECT_FALSE(url(""));
  for (const char* bad :
       {"http://a b/", "http://a/b c", "http://a/%zz", "http://a/%2", "http://a/%", "http://a/\xC3\xA4",
        "http://a/#f#g", "http://[::1/", "http://a:99999/", "http://a:1x/", "ht tp://a/", "http://a/\n"}) {
    EXPECT_FALSE(url(bad)) << bad;
    EXPECT_FALSE(ZRBURL::URLWithString(bad, url(kBase))) << bad;
  }
}

TEST(URLTest, ComponentsFollowThePlatformsConventions) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"http://[::1]:8080/x", "::1", 8080, "/x", none},
      {"http://h", "h", none, "", none},
      {"http://h/", "h", none, "/", none},
      {"http://h:/a/b/?", "h", none, "/a/b", ""},
      {"HTTP://Ex%41mple.com/%E2%82%AC", "ExAmple.com", none, "/\u20ac", none},
      {"http://h/%FF", "h", none, "/%FF", none},  // not UTF-8 once decoded
      {"mailto:someone@example.com", none, none, "", none},
      {"file:///tmp/x", none, none, "/tmp/x", none},
      {"relative/path/", none, none, "relative/path", none},
  };
  for (const auto& c : cases) {
    auto u = url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host(), c.host) << c.url;
    EXPECT_EQ(u->port(), c.port) << c.url;
    EXPECT_EQ(u->path(), c.path) << c.url;
    EXPECT_EQ(u->query(), c.query) << c.url;
  }
  EXPECT_TRUE(url("FILE:///x")->isFileURL());
  EXPECT_FALSE(url("files:///x")->isFileURL());
  EXPECT_EQ(url("HTTP://h/")->scheme(), "HTTP");
}

TEST(URLTest, PathComponentsLastComponentAndExtension) {
  struct Case {
    const char* url;
    std::vector<std::string> components;
    std::string extension;
  };
  const Case cases[] = {
      {"http://h", {}, ""},
      {"http://h/", {"/"}, ""},
      {"http://h/a/b.tar.gz", {"/", "a", "b.tar.gz"}, "gz"},
      {"http://h/a//b/", {"/", "a", "b"}, ""},
      {"http://h/dir.d/", {"/", "dir.d"}, "d"},
      {"http://h/.profile", {"/", ".profile"}, ""},
      {"http://h/..", {"/", ".."}, ""},
      {"http://h/name.", {"/", "name."}, ""},
      {"http://h/a%2Fb.txt?x=1.2#f.g", {"/", "a/b.txt"}, "txt"},
  };
  for (const auto& c : cases) {
    auto u = url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->pathComponents(), c.components) << c.url;
    EXPECT_EQ(u->lastPathComponent(), c.components.empty() ? "" : c.components.back()) << c.url;
    EXPECT_EQ(u->pathExtension(), c.extension) << c.url;
  }
}

TEST(URLTest, AppendingAndDeletingPathPieces) {
  const std::tuple<const char*, const char*, const char*> appended[] = {
      {"http://h/a", "b", "http://h/a/b"}, {"http://h/a/", "b", "http://h/a/b"},
      {"http://h/a", "", "http://h/a/"},   {"http://h/a/", "", "http://h/a/"},
      {"http://h", "b", "http://h/b"},     {"http://h/a", "/b", "http://h/a/b"},
      {"mailto:x@y", "b", "(null)"}};
  for (auto [base, component, expected] : appended)
    EXPECT_EQ(text(url(base)->URLByAppendingPathComponent(component)), expected)
        << base << " + " << component;
  EXPECT_EQ(text(url("http://h/a?q=1#f")->URLByAppendingPathComponent("b c/50%?#", true)),
            "http://h/a/b%20c/50%25%3F%23/?q=1#f");
  EXPECT_EQ(url("http://h/a")->URLByAppendingPathComponent("\u00e9")->path(), "/a/\u00e9");
  auto fromRelative = ZRBURL::URLWithString("c", url("http://h/a/"))->URLByAppendingPathComponent("d");
  EXPECT_EQ(text(fromRelative), "http://h/a/c/d");
  EXPECT_FALSE(fromRelative->baseURL());

  EXPECT_EQ(text(url("http://h/a/b")->URLByDeletingLastPathComponent()), "http://h/a/");
  EXPECT_EQ(text(url("http://h/a/b/?q")->URLByDeletingLastPathComponent()), "http://h/a/?q");
  EXPECT_EQ(text(url("http://h/a")->URLByDeletingLastPathComponent()), "http://h/");
  EXPECT_EQ(text(url("http://h/")->URLByDeletingLastPathComponent()), "http://h/");
  EXPECT_EQ(text(url("http://h/a.tar")->URLByAppendingPathExtension("gz")), "http://h/a.tar.gz");
  EXPECT_EQ(text(url("http://h/dir/")->URLByAppendingPathExtension("d")), "http://h/dir.d/");
  EXPECT_FALSE(url("http://h/")->URLByAppendingPathExtension("x"));
  EXPECT_EQ(text(url("http://h/a.tar.gz")->URLByDeletingPathExtension()), "http://h/a.tar");
  EXPECT_EQ(text(url("http://h/.profile")->URLByDeletingPathExtension()), "http://h/.profile");
  EXPECT_EQ(text(url("http://h/v1.2/name")->URLByDeletingPathExtension()), "http://h/v1.2/name");
}

TEST(URLTest, FileURLsEncodeThePathAndMarkDirectories) {
  auto file = ZRBURL::fileURLWithPath("/tmp/a b/50%#?\u00e9.txt", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->absoluteString(), "file:///tmp/a%20b/50%25%23%3F%C3%A9.txt");
  EXPECT_EQ(file->path(), "/tmp/a b/50%#?\u00e9.txt");
  EXPECT_TRUE(file->isFileURL());
  EXPECT_FALSE(file->host());
  EXPECT_EQ(text(ZRBURL::fileURLWithPath("/tmp/dir", true)), "file:///tmp/dir/");
  EXPECT_EQ(text(ZRBURL::fileURLWithPath("/tmp/dir/", true)), "file:///tmp/dir/");
  EXPECT_FALSE(ZRBURL::fileURLWithPath("", false));
  EXPECT_EQ(ZRBURL::fileURLWithPath("some file", false)->path(),
            (std::filesystem::current_path() / "some file").string());

  // Without a flag the file system decides; so does appending to a file URL.
  std::string dir = testing::TempDir() + "url-test-dir-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/sub");
  EXPECT_TRUE(ZRBURL::fileURLWithPath(dir)->hasDirectoryPath());
  auto parent = ZRBURL::fileURLWithPath(dir, true);
  EXPECT_TRUE(parent->URLByAppendingPathComponent("sub")->hasDirectoryPath());
  EXPECT_FALSE(parent->URLByAppendingPathComponent("missing")->hasDirectoryPath());
  std::filesystem::remove_all(dir);
}

TEST(URLTest, PercentCoding) {
  EXPECT_EQ(ZRBURLPercentDecode("a%20b%e2%82%AC"), "a b\u20ac");
  for (const char* bad : {"%", "%2", "%zz", "%FF", "%C3"}) EXPECT_FALSE(ZRBURLPercentDecode(bad)) << bad;
  EXPECT_EQ(ZRBURLPercentEncode("a b/~-._%\xC3\xA9", "/"), "a%20b/~-._%25%C3%A9");
}

}  // namespace
