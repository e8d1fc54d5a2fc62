// The loopback rule of the HTTP client shared by tolvo-llm and tolvo-stt:
// which base URLs are accepted.

#include "common/loopback_http.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

TEST(CheckBaseUrl, AcceptsOnlyLoopbackHttpServers) {
  struct Case {
    std::string url;
    std::optional<std::string> base;
    BaseUrlProblem problem;
  };
  const auto invalid = BaseUrlProblem::invalid;
  const auto remote = BaseUrlProblem::notLoopback;
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", invalid},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1", invalid},
      {"http://127.1.2.3:11434/v1?x=1#f", "http://127.1.2.3:11434/v1", invalid},
      {"http://LOCALHOST:11434/v1", "http://LOCALHOST:11434/v1", invalid},
      {"https://[::1]:8443/api/v1", "https://[::1]:8443/api/v1", invalid},
      {"http://[::ffff:127.0.0.1]:80/v1", "http://[::ffff:127.0.0.1]:80/v1", invalid},
      {"http://10.0.0.1:8080/v1", std::nullopt, remote},
      {"http://192.168.1.5/v1", std::nullopt, remote},
      {"http://example.com/v1", std::nullopt, remote},
      {"http://localhost.example.com/v1", std::nullopt, remote},
      {"http://127.0.0.1@example.com/v1", std::nullopt, remote},
      {"http://[::2]/v1", std::nullopt, remote},
      {"http://[::ffff:10.0.0.1]/v1", std::nullopt, remote},
      {"http://0.0.0.0:8080/v1", std::nullopt, remote},
      {"ftp://127.0.0.1/v1", std::nullopt, invalid},
      {"file:///tmp/x", std::nullopt, invalid},
      {"not a url", std::nullopt, invalid},
      {"", std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const BaseUrl got = checkBaseUrl(c.url);
    EXPECT_EQ(got.base, c.base);
    if (!c.base) {
      EXPECT_EQ(got.problem, c.problem);
    }
  }
}

}  // namespace
}  // namespace tolvo::http
