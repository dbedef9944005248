// The settings value as main builds it: each variable's field, with its
// default when the variable is unset or empty.
#include "settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace zemlo {
namespace {

using test::ScopedEnv;

// Each row names a variable and, through a pointer to member, the string field it should fill, so
// one loop covers fields of the same type.
TEST(Settings, EachVariableFillsItsFieldElseTheDefault) {
  struct Case {
    const char* variable;
    // No value means the variable is unset, which differs from set but empty; for the port, host
    // and temporary directory both lead to the default.
    std::optional<std::string> value;
    std::string Settings::*field;
    std::string want;
  };
  const Case cases[] = {
      {"DASHSCOPE_API_KEY", std::nullopt, &Settings::apiKey, ""},
      {"DASHSCOPE_API_KEY", "sk-test-not-real", &Settings::apiKey, "sk-test-not-real"},
      {"ZEMLO_PORT", std::nullopt, &Settings::port, "18089"},
      {"ZEMLO_PORT", "", &Settings::port, "18089"},
      {"ZEMLO_PORT", "9000", &Settings::port, "9000"},
      {"DASHSCOPE_HOST", std::nullopt, &Settings::serviceHost, "dashscope.aliyuncs.com"},
      {"DASHSCOPE_HOST", "", &Settings::serviceHost, "dashscope.aliyuncs.com"},
      {"DASHSCOPE_HOST", "127.0.0.1:8443", &Settings::serviceHost, "127.0.0.1:8443"},
      {"HOME", std::nullopt, &Settings::home, ""},
      {"HOME", "/home/ann", &Settings::home, "/home/ann"},
      {"TMPDIR", std::nullopt, &Settings::tempDir, "/tmp"},
      {"TMPDIR", "", &Settings::tempDir, "/tmp"},
      {"TMPDIR", "/var/spool/uploads", &Settings::tempDir, "/var/spool/uploads"},
  };
  for (const Case& c : cases) {
    // Must stay in scope while fromEnvironment() reads the variable in the next statement.
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(Settings::fromEnvironment().*c.field, c.want)
        << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST(Settings, ProxyIsTheEnvironmentsProxy) {
  // The upper-case variable is cleared because the machine running the test may have it set. The
  // lower-case one is then used.
  ScopedEnv upper("HTTPS_PROXY", std::nullopt), lower("https_proxy", "http://127.0.0.1:3128");
  ScopedEnv noProxy("NO_PROXY", ".test");
  const platform::ProxySettings proxy = Settings::fromEnvironment().proxy;
  EXPECT_EQ(proxy.httpsProxy, "http://127.0.0.1:3128");
  // The name of the variable that supplied the proxy is kept along with its value.
  EXPECT_EQ(proxy.httpsProxyName, "https_proxy");
  EXPECT_EQ(proxy.noProxy, ".test");
}

}  // namespace
}  // namespace zemlo
