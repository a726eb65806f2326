#include "Platform/Foundation/URL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

using foundation::URL;
using foundation::URLCharacterSet;
using foundation::URLComponents;
using foundation::URLQueryItem;

namespace {

URL parse(const std::string& s)
{
    auto url = URL::URLWithString(s);
    EXPECT_TRUE(url.has_value()) << s;
    return url.value_or(URL::fileURLWithPath("/"));
}

} // namespace

TEST(URL, ResolvesReferencesAgainstABase)
{
    // The reference resolution examples of RFC 3986, section 5.4.
    const URL base = parse("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        // Normal examples.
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
        // Abnormal examples.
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
    for (const auto& [reference, expected] : cases) {
        auto resolved = URL::URLWithString(reference, base);
        ASSERT_TRUE(resolved.has_value()) << reference;
        EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    }
}

TEST(URL, ResolvesAgainstABaseWithoutPath)
{
    EXPECT_EQ(URL::URLWithString("g", parse("http://a"))->absoluteString(), "http://a/g");
    EXPECT_EQ(URL::URLWithString("v1/users", parse("https://api.example.com/"))->absoluteString(),
              "https://api.example.com/v1/users");
}

TEST(URL, TakesAStringApartIntoItsParts)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::optional<int> port;
        std::optional<std::string> user;
        std::optional<std::string> password;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Case cases[] = {
        {"https://user:pa%20ss@Example.com:8443/a%20b/c.json?x=1&y=%26#frag", "https", "Example.com", 8443, "user",
         "pa ss", "/a b/c.json", "x=1&y=%26", "frag"},
        {"http://[::1]:80/", "http", "::1", 80, {}, {}, "/", {}, {}},
        {"http://a:/", "http", "a", {}, {}, {}, "/", {}, {}},
        {"mailto:someone@example.com", "mailto", "", {}, {}, {}, "someone@example.com", {}, {}},
        {"file:///tmp/x%20y/", "file", "", {}, {}, {}, "/tmp/x y", {}, {}},
        {"relative/path?q", "", "", {}, {}, {}, "relative/path", "q", {}},
        {"http://a?", "http", "a", {}, {}, {}, "", "", {}},
        {"http://a/?q[]=1", "http", "a", {}, {}, {}, "/", "q[]=1", {}},
    };
    for (const auto& c : cases) {
        auto url = URL::URLWithString(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->user(), c.user) << c.text;
        EXPECT_EQ(url->password(), c.password) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
        EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    }
    EXPECT_TRUE(parse("FILE:///x").isFileURL());
    EXPECT_FALSE(parse("http://a/x").isFileURL());
}

TEST(URL, RefusesMalformedText)
{
    const char* cases[] = {
        "",
        "http://a b/",          // space
        "http://a/b c",         // space in the path
        "http://a/caf\xC3\xA9", // unescaped non-ASCII
        "http://a/%zz",         // bad escape
        "http://a/%4",          // truncated escape
        "http://a:99999/",      // port out of range
        "http://a:8o/",         // port not a number
        "http://[::1/",         // unclosed IPv6 literal
        "http://a/b#c#d",       // second fragment
        "http://a/\"quoted\"",
        "http://a/{x}",
        "1abc:foo",             // neither a scheme nor a relative path
        "http://u@v@host/",
    };
    for (const char* text : cases)
        EXPECT_FALSE(URL::URLWithString(text).has_value()) << text;
}

TEST(URL, FileURLsEscapeWhatTheyMustAndGiveThePathBack)
{
    struct Case {
        std::string path;
        bool isDirectory;
        const char* absolute;
        const char* lastComponent;
    };
    const Case cases[] = {
        {"/tmp/My Photos/IMG 0001.JPG", false, "file:///tmp/My%20Photos/IMG%200001.JPG", "IMG 0001.JPG"},
        {"/tmp/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.png", false, "file:///tmp/caf%C3%A9/%E6%97%A5%E6%9C%AC.png",
         "\xE6\x97\xA5\xE6\x9C\xAC.png"},
        {"/tmp/100% #1?;[x].jpg", false, "file:///tmp/100%25%20%231%3F%3B%5Bx%5D.jpg", "100% #1?;[x].jpg"},
        {"/tmp/dir", true, "file:///tmp/dir/", "dir"},
        {"/tmp/dir/", false, "file:///tmp/dir/", "dir"},
        {"/", true, "file:///", "/"},
        // Linux file names need not be UTF-8; the bytes must come back unchanged.
        {"/tmp/bad\xFF\xFEname", false, "file:///tmp/bad%FF%FEname", "bad\xFF\xFEname"},
    };
    for (const auto& c : cases) {
        URL url = URL::fileURLWithPath(c.path, c.isDirectory);
        EXPECT_EQ(url.absoluteString(), c.absolute) << c.path;
        std::string expectedPath = c.path.size() > 1 && c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path;
        EXPECT_EQ(url.path(), expectedPath) << c.path;
        EXPECT_EQ(url.lastPathComponent(), c.lastComponent) << c.path;
        EXPECT_TRUE(url.isFileURL());
        EXPECT_EQ(url.hasDirectoryPath(), c.isDirectory || c.path.back() == '/') << c.path;
        // What is written out parses back to the same URL.
        EXPECT_EQ(URL::URLWithString(url.absoluteString()), url) << c.path;
    }
}

TEST(URL, RelativeFilePathsStartAtTheWorkingDirectory)
{
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(URL::fileURLWithPath("photos/a.jpg").path(), cwd + "/photos/a.jpg");
}

TEST(URL, PathHelpers)
{
    struct Case {
        const char* url;
        const char* extension;
        const char* deletingLast;
        const char* deletingExtension;
        const char* appendingMov;
    };
    const Case cases[] = {
        {"file:///tmp/a.jpg", "jpg", "file:///tmp/", "file:///tmp/a", "file:///tmp/a.jpg.mov"},
        {"file:///tmp/archive.tar.gz", "gz", "file:///tmp/", "file:///tmp/archive.tar", "file:///tmp/archive.tar.gz.mov"},
        {"file:///tmp/Package.app/", "app", "file:///tmp/", "file:///tmp/Package/", "file:///tmp/Package.app.mov/"},
        {"file:///tmp/.hidden", "", "file:///tmp/", "file:///tmp/.hidden", "file:///tmp/.hidden.mov"},
        {"file:///tmp/noext", "", "file:///tmp/", "file:///tmp/noext", "file:///tmp/noext.mov"},
        {"file:///", "", "file:///", "file:///", "file:///"},
        {"http://a/b/c.json?x=1", "json", "http://a/b/?x=1", "http://a/b/c?x=1", "http://a/b/c.json.mov?x=1"},
    };
    for (const auto& c : cases) {
        URL url = parse(c.url);
        EXPECT_EQ(url.pathExtension(), c.extension) << c.url;
        EXPECT_EQ(url.URLByDeletingLastPathComponent().absoluteString(), c.deletingLast) << c.url;
        EXPECT_EQ(url.URLByDeletingPathExtension().absoluteString(), c.deletingExtension) << c.url;
        EXPECT_EQ(url.URLByAppendingPathExtension("mov").absoluteString(), c.appendingMov) << c.url;
    }
    URL a = parse("file:///tmp/a.jpg");
    EXPECT_EQ(a.URLByAppendingPathExtension(""), a);
    EXPECT_EQ(a.URLByAppendingPathExtension("x/y"), a);
}

TEST(URL, AppendingComponentsEscapesThemAndKeepsOneSlash)
{
    URL dir = URL::fileURLWithPath("/tmp/out", true);
    EXPECT_EQ(dir.URLByAppendingPathComponent("My Movie #2.mov").absoluteString(), "file:///tmp/out/My%20Movie%20%232.mov");
    EXPECT_EQ(dir.URLByAppendingPathComponent("My Movie #2.mov").lastPathComponent(), "My Movie #2.mov");
    EXPECT_EQ(dir.URLByAppendingPathComponent("sub", true).absoluteString(), "file:///tmp/out/sub/");
    EXPECT_EQ(URL::fileURLWithPath("/tmp/out").URLByAppendingPathComponent("x").path(), "/tmp/out/x");
    EXPECT_EQ(dir.URLByAppendingPathComponent("/x").path(), "/tmp/out/x");
    EXPECT_EQ(parse("http://a").URLByAppendingPathComponent("b").absoluteString(), "http://a/b");
    EXPECT_EQ(dir.URLByAppendingPathComponent("a/b.jpg").pathComponents(),
              (std::vector<std::string>{"/", "tmp", "out", "a", "b.jpg"}));
}

TEST(URL, StandardizedURLRemovesDotSegments)
{
    EXPECT_EQ(parse("file:///tmp/a/./b/../c/").standardizedURL().absoluteString(), "file:///tmp/a/c/");
    EXPECT_EQ(parse("http://a/../../x").standardizedURL().absoluteString(), "http://a/x");
    EXPECT_EQ(parse("../a/./b/../c").standardizedURL().absoluteString(), "../a/c");
}

TEST(URL, EqualityOrderAndHashFollowTheText)
{
    std::unordered_set<URL> set{parse("file:///a"), parse("file:///b")};
    EXPECT_EQ(set.count(URL::fileURLWithPath("/a")), 1u);
    EXPECT_EQ(set.count(URL::fileURLWithPath("/a", true)), 0u); // a directory is another URL
    EXPECT_LT(parse("file:///a"), parse("file:///b"));
}

TEST(URL, PercentEncodingRoundTripsInEverySet)
{
    const std::string samples[] = {
        "plain", "with space", "a/b?c#d", "100%", "k=v&x=y+z", "caf\xC3\xA9 \xF0\x9F\x98\x80", "[::1]:8080", "@:;,!$'()*",
    };
    const URLCharacterSet sets[] = {URLCharacterSet::User, URLCharacterSet::Password, URLCharacterSet::Host,
                                    URLCharacterSet::Path, URLCharacterSet::Query, URLCharacterSet::Fragment,
                                    URLCharacterSet::Unreserved};
    for (auto set : sets) {
        for (const auto& s : samples) {
            std::string encoded = foundation::percentEncode(s, set);
            EXPECT_EQ(encoded.find_first_of(" #\"<>\\^`{|}"), std::string::npos) << encoded;
            EXPECT_EQ(foundation::percentDecode(encoded), s) << encoded;
        }
    }
    EXPECT_EQ(foundation::percentEncode("a b/c?d", URLCharacterSet::Path), "a%20b/c%3Fd");
    EXPECT_EQ(foundation::percentEncode("a b/c?d", URLCharacterSet::Query), "a%20b/c?d");
    EXPECT_EQ(foundation::percentEncode("u:p@h", URLCharacterSet::User), "u%3Ap%40h");
    EXPECT_EQ(foundation::percentEncode("a-b_c.d~e/f", URLCharacterSet::Unreserved), "a-b_c.d~e%2Ff");
}

TEST(URL, PercentDecodingRefusesBrokenEscapesAndBrokenUTF8)
{
    const char* bad[] = {"%", "%2", "%zz", "abc%g0", "%FF", "%C3", "%C0%AF"};
    for (const char* text : bad)
        EXPECT_FALSE(foundation::percentDecode(text).has_value()) << text;
    EXPECT_EQ(foundation::percentDecode("%e2%82%ac+"), "\xE2\x82\xAC+"); // "+" is not a space here
}

TEST(URLComponents, BuildsAURLFromDecodedParts)
{
    URLComponents c;
    c.setScheme("https");
    c.setUser("me@home");
    c.setPassword("p:w");
    c.setHost("example.com");
    c.setPort(8080);
    c.setPath("/a b/c");
    c.setFragment("top part");
    c.setQueryItems(std::vector<URLQueryItem>{{"q", "a&b=c+d"}, {"flag", std::nullopt}, {"sp ace", ""}});
    EXPECT_EQ(c.string(), "https://me%40home:p%3Aw@example.com:8080/a%20b/c?q=a%26b%3Dc%2Bd&flag&sp%20ace=#top%20part");
    auto url = c.url();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->user(), "me@home");
    EXPECT_EQ(url->password(), "p:w");

    auto back = URLComponents::componentsWithURL(*url);
    EXPECT_EQ(back.queryItems(),
              (std::vector<URLQueryItem>{{"q", "a&b=c+d"}, {"flag", std::nullopt}, {"sp ace", ""}}));
    EXPECT_EQ(back.path(), "/a b/c");
    EXPECT_EQ(back.fragment(), "top part");
}

TEST(URLComponents, IPv6HostsAreBracketed)
{
    URLComponents c;
    c.setScheme("http");
    c.setHost("::1");
    c.setPort(80);
    c.setPath("/");
    EXPECT_EQ(c.string(), "http://[::1]:80/");
    EXPECT_EQ(c.host(), "::1");
}

TEST(URLComponents, RefusesPartsThatCannotFormAURL)
{
    URLComponents hostWithRelativePath;
    hostWithRelativePath.setHost("a");
    hostWithRelativePath.setPath("b");
    EXPECT_FALSE(hostWithRelativePath.url().has_value());

    URLComponents doubleSlashWithoutHost;
    doubleSlashWithoutHost.setPath("//x");
    EXPECT_FALSE(doubleSlashWithoutHost.url().has_value());

    URLComponents badScheme;
    badScheme.setScheme("1http");
    badScheme.setHost("a");
    EXPECT_FALSE(badScheme.url().has_value());

    URLComponents colonInFirstSegment;
    colonInFirstSegment.setPath("a:b");
    EXPECT_FALSE(colonInFirstSegment.url().has_value());

    URLComponents badEncodedQuery;
    badEncodedQuery.setHost("a");
    badEncodedQuery.setPercentEncodedQuery("x y");
    EXPECT_FALSE(badEncodedQuery.url().has_value());

    URLComponents hostWithAt;
    hostWithAt.setPercentEncodedHost("evil.com@good.com");
    EXPECT_FALSE(hostWithAt.url().has_value());
}

TEST(URLComponents, ParsesAndWritesBackTheSameText)
{
    const char* texts[] = {"https://a.example/x/y?b=2&a=1#f", "http://u:p@h:1/", "mailto:a@b.c", "file:///tmp/a%20b",
                           "//host/path", "?only=query"};
    for (const char* text : texts) {
        auto c = URLComponents::componentsWithString(text);
        ASSERT_TRUE(c.has_value()) << text;
        EXPECT_EQ(c->string(), text);
    }
    EXPECT_FALSE(URLComponents::componentsWithString("http://a b").has_value());
    EXPECT_EQ(URLComponents::componentsWithString("http://h/")->queryItems(), std::nullopt);
    EXPECT_EQ(URLComponents::componentsWithString("http://h/?a=1&&b")->queryItems(),
              (std::vector<URLQueryItem>{{"a", "1"}, {"", std::nullopt}, {"b", std::nullopt}}));
}
