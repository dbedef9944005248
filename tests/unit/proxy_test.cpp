#include "platform/net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace zemlo::platform {
namespace {

// One line per outcome, so a table can hold directs, proxies and errors.
std::string decide(const ProxySettings& settings, std::string_view host, std::string_view port) {
  const auto got = proxyFor(settings, host, port);
  if (!got) return "error: " + got.error().text();
  if (!got->has_value()) return "direct";
  return (*got)->display();
}

struct DecisionCase {
  std::string name;
  std::string proxy;
  std::string noProxy;
  std::string host;
  std::string port;
  std::string want;  // "direct", the proxy's display, or "error: ..."
};

void runDecisions(const std::vector<DecisionCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decide({c.proxy, c.noProxy}, c.host, c.port), c.want)
        << c.name << " (proxy " << c.proxy << ", no_proxy " << c.noProxy << ", target " << c.host
        << ":" << c.port << ")";
  }
}

constexpr const char* kProxy = "http://proxy.corp:3128";
constexpr const char* kVia = "http://proxy.corp:3128";

TEST(ProxyFor, ProxyAddressForms) {
  runDecisions({
      {"no proxy set", "", "", "api.example.com", "443", "direct"},
      {"blank proxy set", "  \t", "", "api.example.com", "443", "direct"},
      {"plain", "http://proxy.corp:3128", "", "api.example.com", "443", kVia},
      {"without scheme", "proxy.corp:3128", "", "api.example.com", "443", kVia},
      {"default port", "http://proxy.corp", "", "api.example.com", "443", "http://proxy.corp:80"},
      {"empty port", "http://proxy.corp:", "", "api.example.com", "443", "http://proxy.corp:80"},
      {"without scheme or port", "proxy.corp", "", "api.example.com", "443",
       "http://proxy.corp:80"},
      {"scheme in upper case, host kept as written", "HTTP://Proxy.Corp:3128", "",
       "api.example.com", "443", "http://Proxy.Corp:3128"},
      {"trailing slash and path ignored", "http://proxy.corp:3128/some/path?q#f", "",
       "api.example.com", "443", kVia},
      {"surrounding blanks", " http://proxy.corp:3128\n", "", "api.example.com", "443", kVia},
      {"leading zeros in port", "http://proxy.corp:03128", "", "api.example.com", "443", kVia},
      {"highest port", "http://proxy.corp:65535", "", "api.example.com", "443",
       "http://proxy.corp:65535"},
      {"ipv4 proxy", "http://10.0.0.5:8080", "", "api.example.com", "443", "http://10.0.0.5:8080"},
      {"ipv6 proxy", "http://[fd00::1]:3128", "", "api.example.com", "443",
       "http://[fd00::1]:3128"},
      {"ipv6 proxy without scheme or port", "[fd00::1]", "", "api.example.com", "443",
       "http://[fd00::1]:80"},
      {"ipv6 proxy with zone", "http://[fe80::1%25eth0]:3128", "", "api.example.com", "443",
       "http://[fe80::1%eth0]:3128"},
      {"https proxy", "https://proxy:8443", "", "api.example.com", "443", "https://proxy:8443"},
      {"https proxy, default port", "https://proxy", "", "api.example.com", "443",
       "https://proxy:443"},
      {"socks5, default port", "socks5://proxy", "", "api.example.com", "443",
       "socks5://proxy:1080"},
      {"socks5h in upper case", "SOCKS5H://[fd00::1]:1081", "", "api.example.com", "443",
       "socks5h://[fd00::1]:1081"},
      {"socks5h with credentials", "socks5h://ann:pw@127.0.0.1:7890", "", "api.example.com", "443",
       "socks5h://127.0.0.1:7890"},
      {"socks5 through NO_PROXY", "socks5://proxy", "example.com", "api.example.com", "443",
       "direct"},
  });
}

TEST(ProxyFor, LoopbackIsNeverProxied) {
  runDecisions({
      {"localhost", kProxy, "", "localhost", "443", "direct"},
      {"localhost any case", kProxy, "", "LocalHost", "443", "direct"},
      {"localhost fully qualified", kProxy, "", "localhost.", "443", "direct"},
      {"127.0.0.1", kProxy, "", "127.0.0.1", "8443", "direct"},
      {"whole 127/8", kProxy, "", "127.255.3.4", "443", "direct"},
      {"::1", kProxy, "", "::1", "443", "direct"},
      {"[::1]", kProxy, "", "[::1]", "443", "direct"},
      {"::1 written in full", kProxy, "", "0:0:0:0:0:0:0:1", "443", "direct"},
      {"ipv4-mapped loopback", kProxy, "", "::ffff:127.0.0.1", "443", "direct"},
      {"not loopback: 128.0.0.1", kProxy, "", "128.0.0.1", "443", kVia},
      {"not loopback: ::2", kProxy, "", "::2", "443", kVia},
      {"not loopback: name starting with localhost", kProxy, "", "localhost.example.com", "443",
       kVia},
      {"not loopback: 127 as a name label", kProxy, "", "127.example.com", "443", kVia},
      {"not loopback: ::127.0.0.1 (compatible, not mapped)", kProxy, "", "::127.0.0.1", "443",
       kVia},
      {"not loopback: ::fffe:127.0.0.1 (not mapped)", kProxy, "", "::fffe:127.0.0.1", "443", kVia},
      {"not loopback: ::1 with a zone", kProxy, "", "::1%lo", "443", kVia},
  });
}

TEST(ProxyFor, NoProxyNames) {
  runDecisions({
      {"domain matches itself", kProxy, "example.com", "example.com", "443", "direct"},
      {"domain matches subdomains", kProxy, "example.com", "a.b.example.com", "443", "direct"},
      {"domain is not a plain suffix", kProxy, "example.com", "notexample.com", "443", kVia},
      {"domain is not a prefix", kProxy, "example.com", "example.com.evil.net", "443", kVia},
      {"leading dot: subdomains", kProxy, ".example.com", "a.example.com", "443", "direct"},
      {"leading dot: not itself", kProxy, ".example.com", "example.com", "443", kVia},
      {"star dot: subdomains", kProxy, "*.example.com", "a.example.com", "443", "direct"},
      {"star dot: not itself", kProxy, "*.example.com", "example.com", "443", kVia},
      {"target case ignored", kProxy, "example.com", "API.Example.COM", "443", "direct"},
      {"entry case and blanks ignored", kProxy, "  other.test , ,EXAMPLE.Com  ,", "api.example.com",
       "443", "direct"},
      {"first of several entries", kProxy, "other.test,example.com", "x.other.test", "443",
       "direct"},
      {"no entry matches", kProxy, "other.test,example.com", "example.org", "443", kVia},
      {"port given and equal", kProxy, "example.com:443", "api.example.com", "443", "direct"},
      {"port given and different", kProxy, "example.com:443", "api.example.com", "8443", kVia},
      {"empty target port is 443", kProxy, "example.com:443", "api.example.com", "", "direct"},
      {"port on leading-dot entry", kProxy, ".example.com:8443", "a.example.com", "8443", "direct"},
      {"fully qualified target", kProxy, "example.com", "api.example.com.", "443", "direct"},
      {"fully qualified entry", kProxy, "example.com.", "api.example.com", "443", "direct"},
      {"names never match ip targets", kProxy, "0.0.1", "10.0.0.1", "443", kVia},
      {"lone dots are no entries", kProxy, ".,*.", "example.com", "443", kVia},
      {"star alone", kProxy, "*", "api.example.com", "443", "direct"},
      {"star among entries", kProxy, "other.test, *", "api.example.com", "443", "direct"},
      {"star covers ip targets", kProxy, "*", "203.0.113.9", "443", "direct"},
      {"star as part of a name is not a wildcard", kProxy, "api.*.com", "api.example.com", "443",
       kVia},
  });
}

TEST(ProxyFor, NoProxyAddresses) {
  runDecisions({
      {"ipv4 equal", kProxy, "10.1.2.3", "10.1.2.3", "443", "direct"},
      {"ipv4 different", kProxy, "10.1.2.3", "10.1.2.4", "443", kVia},
      {"ipv4 with matching port", kProxy, "10.1.2.3:443", "10.1.2.3", "443", "direct"},
      {"ipv4 with other port", kProxy, "10.1.2.3:443", "10.1.2.3", "80", kVia},
      {"ipv4 entry, mapped target", kProxy, "10.1.2.3", "::ffff:10.1.2.3", "443", "direct"},
      {"ipv4 entry does not match a name", kProxy, "10.1.2.3", "host10.1.2.3", "443", kVia},
      {"ipv6 bare", kProxy, "fd00::5", "fd00:0::5", "443", "direct"},
      {"ipv6 in brackets", kProxy, "[fd00::5]", "fd00::5", "443", "direct"},
      {"ipv6 with matching port", kProxy, "[fd00::5]:443", "fd00::5", "443", "direct"},
      {"ipv6 with other port", kProxy, "[FD00::5]:443", "fd00::5", "80", kVia},
      {"ipv6 target in brackets", kProxy, "fd00::5", "[fd00::5]", "443", "direct"},
      {"cidr v4 inside", kProxy, "10.0.0.0/8", "10.200.1.1", "443", "direct"},
      {"cidr v4 outside", kProxy, "10.0.0.0/8", "11.0.0.1", "443", kVia},
      {"cidr v4 not byte aligned, inside", kProxy, "192.168.0.0/23", "192.168.1.200", "443",
       "direct"},
      {"cidr v4 not byte aligned, outside", kProxy, "192.168.0.0/23", "192.168.2.1", "443", kVia},
      {"cidr v4 with host bits set", kProxy, "172.16.5.4/12", "172.31.0.1", "443", "direct"},
      {"cidr v4 /32", kProxy, "203.0.113.7/32", "203.0.113.7", "443", "direct"},
      {"cidr v4 /0", kProxy, "0.0.0.0/0", "198.51.100.1", "443", "direct"},
      {"cidr v4, mapped target", kProxy, "10.0.0.0/8", "::ffff:10.9.9.9", "443", "direct"},
      {"cidr v4 does not match v6", kProxy, "0.0.0.0/0", "2001:db8::1", "443", kVia},
      {"cidr v4 does not match names", kProxy, "10.0.0.0/8", "10.example.com", "443", kVia},
      {"cidr v6 inside", kProxy, "fd00::/8", "fd12:3456::1", "443", "direct"},
      {"cidr v6 outside", kProxy, "fd00::/8", "fe80::1", "443", kVia},
      {"cidr v6 /32 inside", kProxy, "2001:db8::/32", "2001:db8:ffff::1", "443", "direct"},
      {"cidr v6 /32 outside", kProxy, "2001:db8::/32", "2001:db9::1", "443", kVia},
      {"cidr v6 ignores v4 targets", kProxy, "::/0", "198.51.100.1", "443", kVia},
      {"unusable entries skipped", kProxy, "10.0.0.0/33, 1.2.3.4/x, [fd00::1, example.com",
       "api.example.com", "443", "direct"},
      {"prefix too long", kProxy, "10.0.0.1/33", "10.0.0.1", "443", kVia},
      {"ipv6 with too many groups", kProxy, "fd00:1:2:3:4:5:6::7", "fd00:1:2:3:4:5:6:7", "443",
       kVia},
      {"unbracketed ipv6 with port", kProxy, "::ffff:10.1.2.3:443", "10.1.2.3", "443", kVia},
      {"leading zeros are not an address", kProxy, "010.1.2.3", "10.1.2.3", "443", kVia},
      {"an entry with a zone is not an address", kProxy, "fd00::5%eth0", "fd00::5", "443", kVia},
      {"a target with a zone is not an address", kProxy, "fd00::5", "fd00::5%eth0", "443", kVia},
      {"prefix of four digits", kProxy, "10.0.0.0/0008", "10.1.1.1", "443", kVia},
  });
}

TEST(ProxyFor, ProxySettingCheckedOnlyWhenUsed) {
  runDecisions({
      {"unsupported scheme, loopback target", "socks5://proxy:1080", "", "127.0.0.1", "443",
       "direct"},
      {"invalid address, target in NO_PROXY", "http://proxy:bad", "example.com", "api.example.com",
       "443", "direct"},
      {"invalid address, target proxied", "http://proxy:bad", "example.com", "example.org", "443",
       R"(error: invalid proxy address "http://proxy:bad" in HTTPS_PROXY: invalid port)"},
  });
}

struct ProxyErrorCase {
  std::string proxy;
  std::string want;  // the whole text after "error: "
};

TEST(ProxyFor, UnusableProxySettings) {
  const std::vector<ProxyErrorCase> cases = {
      {"http://proxy:bad",
       R"(invalid proxy address "http://proxy:bad" in HTTPS_PROXY: invalid port)"},
      {"proxy:bad", R"(invalid proxy address "proxy:bad" in HTTPS_PROXY: invalid port)"},
      {"http://proxy:0", R"(invalid proxy address "http://proxy:0" in HTTPS_PROXY: invalid port)"},
      {"http://proxy:65536",
       R"(invalid proxy address "http://proxy:65536" in HTTPS_PROXY: invalid port)"},
      {"http://proxy:123456",
       R"(invalid proxy address "http://proxy:123456" in HTTPS_PROXY: invalid port)"},
      {"http://proxy:003128",
       R"(invalid proxy address "http://proxy:003128" in HTTPS_PROXY: invalid port)"},
      {"http://proxy:-1",
       R"(invalid proxy address "http://proxy:-1" in HTTPS_PROXY: invalid port)"},
      {"http://", R"(invalid proxy address "http://" in HTTPS_PROXY: missing host)"},
      {"http://:3128", R"(invalid proxy address "http://:3128" in HTTPS_PROXY: missing host)"},
      {"http:///path", R"(invalid proxy address "http:///path" in HTTPS_PROXY: missing host)"},
      {"http://user@", R"(invalid proxy address "http://user@" in HTTPS_PROXY: missing host)"},
      {"http://pro xy:3128",
       R"(invalid proxy address "http://pro xy:3128" in HTTPS_PROXY: invalid character in host)"},
      {"http://proxy\t:3128",
       R"(invalid proxy address "http://proxy\t:3128" in HTTPS_PROXY: invalid character in host)"},
      {"http://fd00::1:3128",
       R"(invalid proxy address "http://fd00::1:3128" in HTTPS_PROXY: invalid host (an IPv6 address needs brackets))"},
      {"http://[fd00::1:3128",
       R"(invalid proxy address "http://[fd00::1:3128" in HTTPS_PROXY: missing "]" in host)"},
      {"http://[fd00::zz]:3128",
       R"(invalid proxy address "http://[fd00::zz]:3128" in HTTPS_PROXY: invalid IPv6 host)"},
      {"http://[10.0.0.1]:3128",
       R"(invalid proxy address "http://[10.0.0.1]:3128" in HTTPS_PROXY: invalid IPv6 host)"},
      {"http://[]:3128",
       R"(invalid proxy address "http://[]:3128" in HTTPS_PROXY: invalid IPv6 host)"},
      {"http://[fd00::1]3128",
       R"(invalid proxy address "http://[fd00::1]3128" in HTTPS_PROXY: unexpected text after "]")"},
      {"http://[fe80::1%25]:3128",
       R"(invalid proxy address "http://[fe80::1%25]:3128" in HTTPS_PROXY: invalid IPv6 zone)"},
      {"http://[fd00::1%eth0]:3128",
       R"(invalid proxy address "http://[fd00::1%eth0]:3128" in HTTPS_PROXY: invalid IPv6 host)"},
      {"1http://proxy:3128",
       R"(invalid proxy address "1http://proxy:3128" in HTTPS_PROXY: invalid scheme)"},
      {"://proxy:3128", R"(invalid proxy address "://proxy:3128" in HTTPS_PROXY: invalid scheme)"},
      {"http://us%zzer@proxy",
       R"(invalid proxy address "http://us%zzer@proxy" in HTTPS_PROXY: invalid percent-encoding in user info)"},
      {"http://user%4@proxy",
       R"(invalid proxy address "http://user%4@proxy" in HTTPS_PROXY: invalid percent-encoding in user info)"},
      {"http://us er@proxy",
       R"(invalid proxy address "http://us er@proxy" in HTTPS_PROXY: invalid character in user info)"},
      {"ftp://proxy",
       R"(unsupported proxy scheme "ftp" in HTTPS_PROXY (ftp://proxy): zemlo supports http://, https://, socks5:// and socks5h:// proxies)"},
      {"socks4://proxy:1080",
       R"(unsupported proxy scheme "socks4" in HTTPS_PROXY (socks4://proxy:1080): zemlo supports http://, https://, socks5:// and socks5h:// proxies)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide({c.proxy, ""}, "api.example.com", "443"), "error: " + c.want) << c.proxy;
  }
}

TEST(ProxyFor, ErrorsNeverShowThePassword) {
  struct Case {
    std::string proxy;
    std::vector<std::string> secrets;  // no part may appear in the error
    std::string want;                  // "" when only the secrets are checked
  };
  const std::vector<Case> cases = {
      {"http://alice:Pa55word@proxy:bad",
       {"Pa55word"},
       R"(invalid proxy address "http://alice:xxxxx@proxy:bad" in HTTPS_PROXY: invalid port)"},
      {"alice:Pa55word@proxy:bad",
       {"Pa55word"},
       R"(invalid proxy address "alice:xxxxx@proxy:bad" in HTTPS_PROXY: invalid port)"},
      // An unescaped "/" ends the authority early, leaving "alice:Pa" as host:port.
      {"http://alice:Pa/55word@proxy:3128",
       {"Pa", "55word"},
       R"(invalid proxy address "http://alice:xxxxx@proxy:3128" in HTTPS_PROXY: invalid port)"},
      {"http://alice:Pa@55word@pro xy:3128", {"Pa@55word", "55word"}, ""},
      {"http://alice:Pa55%zzword@proxy", {"Pa55", "word"}, ""},
      {"http://alice:Pa55 word@proxy", {"Pa55", "word"}, ""},
      {"alice:Pa://55word@proxy", {"Pa", "55word"}, ""},
      {"Http://alice:Pa55word@[fd00::zz]", {"Pa55word"}, ""},
      {"socks5://alice:Pa55word@proxy:bad",
       {"Pa55word"},
       R"(invalid proxy address "socks5://alice:xxxxx@proxy:bad" in HTTPS_PROXY: invalid port)"},
      {"https://alice:Pa%355word@proxy:99999", {"Pa%355word", "Pa55word"}, ""},
      {"socks4://alice:Pa55word@proxy", {"Pa55word", "alice"}, ""},
  };
  for (const auto& c : cases) {
    const auto got = proxyFor({c.proxy, ""}, "api.example.com", "443");
    ASSERT_FALSE(got.ok()) << c.proxy;
    const std::string& text = got.error().text();
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.proxy << " -> " << text;
    }
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want) << c.proxy;
    }
  }
}

TEST(ProxyFor, Credentials) {
  struct Case {
    std::string proxy;
    bool hasCredentials;
    std::string username;
    std::string password;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", false, "", "", ""},
      {"http://user:pass@proxy.corp:3128", true, "user", "pass", "Basic dXNlcjpwYXNz"},
      {"user:pass@proxy.corp:3128", true, "user", "pass", "Basic dXNlcjpwYXNz"},
      {"http://us%40er:p%3Ass%2fw@proxy.corp:3128", true, "us@er", "p:ss/w",
       "Basic dXNAZXI6cDpzcy93"},
      {"http://user:p@ss@proxy.corp:3128", true, "user", "p@ss", "Basic dXNlcjpwQHNz"},
      {"http://user@proxy.corp:3128", true, "user", "", "Basic dXNlcjo="},
      {"http://:token@proxy.corp:3128", true, "", "token", "Basic OnRva2Vu"},
      {"http://%C3%A9:%C3%BC@proxy.corp:3128", true, "\xC3\xA9", "\xC3\xBC", "Basic w6k6w7w="},
      {"http://@proxy.corp:3128", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = proxyFor({c.proxy, ""}, "api.example.com", "443");
    ASSERT_TRUE(got.ok()) << c.proxy << ": " << got.error().text();
    ASSERT_TRUE(got->has_value()) << c.proxy;
    const ProxyServer& server = **got;
    EXPECT_EQ(server.hasCredentials, c.hasCredentials) << c.proxy;
    EXPECT_EQ(server.username, c.username) << c.proxy;
    EXPECT_EQ(server.password, c.password) << c.proxy;
    EXPECT_EQ(server.proxyAuthorization(), c.header) << c.proxy;
    EXPECT_EQ(server.display(), "http://proxy.corp:3128") << c.proxy;
    EXPECT_EQ(server.host, "proxy.corp") << c.proxy;
    EXPECT_EQ(server.port, "3128") << c.proxy;
  }
}

class ProxySettingsFromEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i]);
  }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProxySettingsFromEnvironment, UpperCaseWinsUnlessEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::string want;
    std::string wantName;  // where HTTPS_PROXY came from
  };
  const std::vector<Case> cases = {
      {"neither set", std::nullopt, std::nullopt, "", "HTTPS_PROXY"},
      {"upper only", "U", std::nullopt, "U", "HTTPS_PROXY"},
      {"lower only", std::nullopt, "l", "l", "https_proxy"},
      {"both set", "U", "l", "U", "HTTPS_PROXY"},
      {"upper empty", "", "l", "l", "https_proxy"},
      {"both empty", "", "", "", "HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    set("HTTPS_PROXY", c.upper);
    set("https_proxy", c.lower);
    set("NO_PROXY", c.upper);
    set("no_proxy", c.lower);
    const ProxySettings settings = Settings::fromEnvironment().proxy;
    EXPECT_EQ(settings.httpsProxy, c.want) << c.name;
    EXPECT_EQ(settings.httpsProxyName, c.wantName) << c.name;
    EXPECT_EQ(settings.noProxy, c.want) << c.name;
  }
}

TEST_F(ProxySettingsFromEnvironment, ReadsAtCallTimeAndNamesTheVariableInErrors) {
  set("https_proxy", "http://user:secret@proxy.corp:bad");
  const auto got = proxyFor(Settings::fromEnvironment().proxy, "api.example.com", "443");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().text(),
      R"(invalid proxy address "http://user:xxxxx@proxy.corp:bad" in https_proxy: invalid port)");

  set("HTTPS_PROXY", "proxy.corp:3128");
  set("no_proxy", "example.com");
  EXPECT_EQ(decide(Settings::fromEnvironment().proxy, "api.example.com", "443"), "direct");
  EXPECT_EQ(decide(Settings::fromEnvironment().proxy, "example.org", "443"), kVia);
}

}  // namespace
}  // namespace zemlo::platform
