#include "platform/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

const char* const kBase = "http://a/b/c/d;p?q";

// RFC 3986 section 5.4.1 (normal) and 5.4.2 (abnormal) examples, strict parser.
TEST(URLTest, ResolvesEveryRFC3986ExampleAgainstItsBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  auto base = ZRBURL::URLWithString(kBase);
  ASSERT_TRUE(base);
  for (auto [reference, expected] : cases) {
    auto url = ZRBURL::URLWithString(reference, base);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->absoluteString(), expected) << reference;
    EXPECT_EQ(url->relativeString(), reference);
    EXPECT_EQ(url->baseURL(), base);
  }
}

TEST(URLTest, RelativeURLsAnswerForTheResolvedURLAndCompareByIt) {
  auto base = ZRBURL::URLWithString("https://user:p%40ss@api.example.com:8443/v1/items/?page=2");
  auto url = ZRBURL::URLWithString("../users/a%20b?x=1#top", base);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "api.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->path(), "/v1/users/a b");
  EXPECT_EQ(url->percentEncodedPath(), "/v1/users/a%20b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(url->description(), "https://user:p%40ss@api.example.com:8443/v1/users/a%20b?x=1#top");

  auto same = ZRBURL::URLWithString(url->absoluteString());
  EXPECT_TRUE(url->isEqual(*same));
  EXPECT_EQ(url->hash(), same->hash());
  EXPECT_FALSE(same->baseURL());
  EXPECT_FALSE(url->absoluteURL()->baseURL());
  EXPECT_FALSE(url->isEqual(*ZRBURL::URLWithString("https://api.example.com/")));
}

TEST(URLTest, RefusesWhatIsNotAnRFC3986Reference) {
  EXPECT_FALSE(ZRBURL::URLWithString(""));
  for (const char* bad :
       {"http://a b/", "http://a/b c", "http://a/%zz", "http://a/%2", "http://a/%", "http://a/\xC3\xA4",
        "http://a/#f#g", "http://[::1/", "http://a:99999/", "http://a:1x/", "ht tp://a/", "http://a/\n"}) {
    EXPECT_FALSE(ZRBURL::URLWithString(bad)) << bad;
    EXPECT_FALSE(ZRBURL::URLWithString(bad, ZRBURL::URLWithString(kBase))) << bad;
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
  const Case cases[] = {
      {"http://[::1]:8080/x", "::1", 8080, "/x", std::nullopt},
      {"http://h", "h", std::nullopt, "", std::nullopt},
      {"http://h/", "h", std::nullopt, "/", std::nullopt},
      {"http://h:/a/b/?", "h", std::nullopt, "/a/b", ""},
      {"HTTP://Ex%41mple.com/%E2%82%AC", "ExAmple.com", std::nullopt, "/\u20ac", std::nullopt},
      {"http://h/%FF", "h", std::nullopt, "/%FF", std::nullopt},  // not UTF-8 once decoded
      {"mailto:someone@example.com", std::nullopt, std::nullopt, "", std::nullopt},
      {"file:///tmp/x", std::nullopt, std::nullopt, "/tmp/x", std::nullopt},
      {"relative/path/", std::nullopt, std::nullopt, "relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = ZRBURL::URLWithString(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->host(), c.host) << c.url;
    EXPECT_EQ(url->port(), c.port) << c.url;
    EXPECT_EQ(url->path(), c.path) << c.url;
    EXPECT_EQ(url->query(), c.query) << c.url;
  }
  EXPECT_TRUE(ZRBURL::URLWithString("FILE:///x")->isFileURL());
  EXPECT_FALSE(ZRBURL::URLWithString("files:///x")->isFileURL());
  EXPECT_EQ(ZRBURL::URLWithString("HTTP://h/")->scheme(), "HTTP");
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
    auto url = ZRBURL::URLWithString(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->pathComponents(), c.components) << c.url;
    EXPECT_EQ(url->lastPathComponent(), c.components.empty() ? "" : c.components.back()) << c.url;
    EXPECT_EQ(url->pathExtension(), c.extension) << c.url;
  }
}

TEST(URLTest, AppendingAndDeletingPathPieces) {
  auto url = [](const char* s) { return ZRBURL::URLWithString(s); };
  EXPECT_EQ(url("http://h/a")->URLByAppendingPathComponent("b")->absoluteString(), "http://h/a/b");
  EXPECT_EQ(url("http://h/a/")->URLByAppendingPathComponent("b")->absoluteString(), "http://h/a/b");
  EXPECT_EQ(url("http://h/a")->URLByAppendingPathComponent("")->absoluteString(), "http://h/a/");
  EXPECT_EQ(url("http://h/a/")->URLByAppendingPathComponent("")->absoluteString(), "http://h/a/");
  EXPECT_EQ(url("http://h")->URLByAppendingPathComponent("b")->absoluteString(), "http://h/b");
  EXPECT_EQ(url("http://h/a")->URLByAppendingPathComponent("/b")->absoluteString(), "http://h/a/b");
  EXPECT_EQ(url("http://h/a?q=1#f")->URLByAppendingPathComponent("b c/50%?#", true)->absoluteString(),
            "http://h/a/b%20c/50%25%3F%23/?q=1#f");
  EXPECT_EQ(url("http://h/a")->URLByAppendingPathComponent("\u00e9")->path(), "/a/\u00e9");
  EXPECT_FALSE(url("mailto:x@y")->URLByAppendingPathComponent("b"));

  auto relative = ZRBURL::URLWithString("c", url("http://h/a/"));
  auto appended = relative->URLByAppendingPathComponent("d");
  EXPECT_EQ(appended->absoluteString(), "http://h/a/c/d");
  EXPECT_FALSE(appended->baseURL());

  EXPECT_EQ(url("http://h/a/b")->URLByDeletingLastPathComponent()->absoluteString(), "http://h/a/");
  EXPECT_EQ(url("http://h/a/b/?q")->URLByDeletingLastPathComponent()->absoluteString(), "http://h/a/?q");
  EXPECT_EQ(url("http://h/a")->URLByDeletingLastPathComponent()->absoluteString(), "http://h/");
  EXPECT_EQ(url("http://h/")->URLByDeletingLastPathComponent()->absoluteString(), "http://h/");

  EXPECT_EQ(url("http://h/a.tar")->URLByAppendingPathExtension("gz")->absoluteString(), "http://h/a.tar.gz");
  EXPECT_EQ(url("http://h/dir/")->URLByAppendingPathExtension("d")->absoluteString(), "http://h/dir.d/");
  EXPECT_FALSE(url("http://h/")->URLByAppendingPathExtension("x"));
  EXPECT_EQ(url("http://h/a.tar.gz")->URLByDeletingPathExtension()->absoluteString(), "http://h/a.tar");
  EXPECT_EQ(url("http://h/.profile")->URLByDeletingPathExtension()->absoluteString(), "http://h/.profile");
  EXPECT_EQ(url("http://h/v1.2/name")->URLByDeletingPathExtension()->absoluteString(), "http://h/v1.2/name");
}

TEST(URLTest, FileURLsEncodeThePathAndMarkDirectories) {
  auto file = ZRBURL::fileURLWithPath("/tmp/a b/50%#?\u00e9.txt", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->absoluteString(), "file:///tmp/a%20b/50%25%23%3F%C3%A9.txt");
  EXPECT_EQ(file->path(), "/tmp/a b/50%#?\u00e9.txt");
  EXPECT_TRUE(file->isFileURL());
  EXPECT_FALSE(file->host());
  EXPECT_EQ(file->pathExtension(), "txt");

  EXPECT_EQ(ZRBURL::fileURLWithPath("/tmp/dir", true)->absoluteString(), "file:///tmp/dir/");
  EXPECT_EQ(ZRBURL::fileURLWithPath("/tmp/dir/", true)->absoluteString(), "file:///tmp/dir/");
  EXPECT_FALSE(ZRBURL::fileURLWithPath("", false));

  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  auto relative = ZRBURL::fileURLWithPath("some file", false);
  EXPECT_EQ(relative->path(), (std::filesystem::path(cwd) / "some file").string());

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
