#include "net/http_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/run_task_testkit.hpp"
#include "net/scripted_relay.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::run_task;
using testing::ScriptedRelay;
using testing::SeenRequest;

HttpClient make_client(HttpClientSettings settings = {}) {
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client.has_value());
  return *client;
}

NetResult<ClientResponse> send(const HttpClient& client, ClientRequest request) {
  return run_task(client.send(std::move(request)));
}

ClientRequest get(std::string url) { return ClientRequest{HttpVerb::Get, std::move(url), {}, {}, std::nullopt}; }

std::string http_error_text(const NetResult<ClientResponse>& result) {
  if (result.has_value() || !result.error().is<NetError::Http>()) {
    ADD_FAILURE() << "expected an http error";
    return {};
  }
  return result.error().to_string();
}

TEST(HttpClient, SendsTheRequestAndReadsTheWholeAnswer) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest& request) {
    return request.method == "POST" ? Reply::json(201, "{\"echo\":" + request.body + "}") : Reply::text(404, "nope");
  });
  const auto client = make_client();
  ClientRequest post{HttpVerb::Post, relay.base_url() + "/v1/things?x=1", {{"Content-Type", "application/json"}},
                     {{"x-secret", "s3"}}, std::string("[1,2]")};
  auto answer = send(client, post);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"echo\":[1,2]}");
  EXPECT_FALSE(answer->body_error);

  const auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/things?x=1");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("content-length"), "5");
  EXPECT_EQ(seen[0].header("x-secret"), "s3");
  EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);

  auto missing = send(client, get(relay.base_url() + "/elsewhere"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

TEST(HttpClient, TransportFailuresAreHttpErrors) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest& request) {
    if (request.path() == "/close") {
      return Reply::close();
    }
    return Reply::stall();
  });
  HttpClientSettings settings;
  settings.total_timeout = 300ms;
  const auto client = make_client(settings);

  EXPECT_NE(http_error_text(send(client, get(relay.base_url() + "/close"))).find("reading response failed"),
            std::string::npos);
  EXPECT_NE(http_error_text(send(client, get(relay.base_url() + "/stall"))).find("timed out"), std::string::npos);

  ScriptedRelay closed;
  const std::string url = closed.base_url() + "/x";
  closed.stop_listening();
  EXPECT_NE(http_error_text(send(client, get(url))).find("connecting to 127.0.0.1"), std::string::npos);

  EXPECT_NE(http_error_text(send(client, get("ftp://127.0.0.1/x"))).find("unsupported URL scheme"), std::string::npos);
  EXPECT_NE(http_error_text(send(client, get("http://"))).find("URL"), std::string::npos);
  EXPECT_NE(http_error_text(send(client, get("http://exa mple.org/"))).find("invalid URL"), std::string::npos);
}

TEST(HttpClient, ABodyCutShortKeepsTheStatus) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest&) { return Reply::cut_body(500, "partial"); });
  auto answer = send(make_client(), get(relay.base_url() + "/"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 500);
  EXPECT_TRUE(answer->body_error.has_value());
  EXPECT_EQ(answer->body, "");
}

TEST(HttpClient, HeaderValuesThatCouldSplitTheRequestAreRefusedUnsent) {
  ScriptedRelay relay;
  const auto client = make_client();
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    ClientRequest request = get(relay.base_url() + "/");
    request.credentials.push_back({"x-quor-server-token", bad});
    const std::string text = http_error_text(send(client, request));
    EXPECT_NE(text.find("x-quor-server-token"), std::string::npos) << text;
    EXPECT_EQ(text.find(bad), std::string::npos) << "the secret itself is never shown";
  }
  ClientRequest fine = get(relay.base_url() + "/");
  fine.headers.push_back({"x-fine", "tab\tand high bytes \xc3\xa9 pass"});
  EXPECT_TRUE(send(client, fine).has_value());
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(HttpClient, CredentialsStayWithTheirOriginAcrossRedirects) {
  ScriptedRelay other;
  other.on_http([](const SeenRequest&) { return Reply::text(200, "other"); });
  ScriptedRelay relay;
  const std::string other_url = other.base_url();
  relay.on_http([other_url](const SeenRequest& request) {
    if (request.path() == "/same") {
      return Reply::redirect(307, "/landed");
    }
    if (request.path() == "/away") {
      return Reply::redirect(302, other_url + "/landed");
    }
    return Reply::text(200, "landed");
  });
  const auto client = make_client();
  ClientRequest same = get(relay.base_url() + "/same");
  same.credentials.push_back({"x-quor-server-token", "tok"});
  auto landed = send(client, same);
  ASSERT_TRUE(landed.has_value()) << landed.error();
  EXPECT_EQ(landed->body, "landed");
  EXPECT_EQ(relay.requests_to("/landed").at(0).header("x-quor-server-token"), "tok");

  ClientRequest away = get(relay.base_url() + "/away");
  away.credentials.push_back({"x-quor-server-token", "tok"});
  away.headers.push_back({"x-plain", "kept"});
  auto moved = send(client, away);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->body, "other");
  const auto arrived = other.requests_to("/landed");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].header("x-quor-server-token"), std::nullopt) << "another port is another origin";
  EXPECT_EQ(arrived[0].header("x-plain"), "kept");
}

TEST(HttpClient, RedirectMethodsAndLimits) {
  ScriptedRelay relay;
  relay.on_http([](const SeenRequest& request) {
    const std::string path = request.path();
    if (path == "/see-other") {
      return Reply::redirect(303, "/target");
    }
    if (path == "/temporary") {
      return Reply::redirect(307, "/target");
    }
    if (path == "/no-location") {
      return Reply::text(302, "stay");
    }
    if (path.starts_with("/hop")) {
      const int n = std::stoi(path.substr(4));
      return n == 0 ? Reply::text(200, "end") : Reply::redirect(301, "/hop" + std::to_string(n - 1));
    }
    return Reply::text(200, request.method + " " + request.body);
  });
  const auto client = make_client();
  const auto post = [&](std::string path) {
    return ClientRequest{HttpVerb::Post, relay.base_url() + path, {{"Content-Type", "application/json"}}, {},
                         std::string("{}")};
  };
  EXPECT_EQ(send(client, post("/see-other"))->body, "GET ") << "303 turns a POST into a GET without body";
  EXPECT_EQ(relay.requests_to("/target").back().header("content-type"), std::nullopt);
  EXPECT_EQ(send(client, post("/temporary"))->body, "POST {}") << "307 keeps method and body";
  auto stay = send(client, get(relay.base_url() + "/no-location"));
  ASSERT_TRUE(stay.has_value());
  EXPECT_EQ(stay->status, 302);

  EXPECT_EQ(send(client, get(relay.base_url() + "/hop10"))->body, "end") << "ten redirects are followed";
  EXPECT_NE(http_error_text(send(client, get(relay.base_url() + "/hop11"))).find("too many redirects"),
            std::string::npos);
}

TEST(HttpClient, RequestsGoThroughTheConfiguredProxy) {
  ScriptedRelay proxy;
  proxy.on_http([](const SeenRequest& request) {
    return request.method == "CONNECT" ? Reply::text(403, "no tunnels") : Reply::text(200, "via proxy");
  });
  const std::string proxy_url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  HttpClientSettings settings;
  settings.proxies = ProxySettings::from_environment([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTP_PROXY" || std::string_view(name) == "https_proxy") {
      return proxy_url;
    }
    if (std::string_view(name) == "NO_PROXY") {
      return " .direct.test , other.test";
    }
    return std::nullopt;
  });
  const auto client = make_client(settings);

  auto answer = send(client, get("http://relay.test:8080/v1/x?q=1"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://relay.test:8080/v1/x?q=1");
  EXPECT_EQ(seen[0].header("host"), "relay.test:8080");
  EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic dXNlcjpwYSBzcw==");

  EXPECT_NE(http_error_text(send(client, get("https://relay.test/"))).find("proxy refused the tunnel (403)"),
            std::string::npos);
  EXPECT_EQ(proxy.requests().back().target, "relay.test:443");

  // Hosts under NO_PROXY go direct (and fail here, as they do not resolve).
  const auto direct = send(client, get("http://a.direct.test/"));
  EXPECT_FALSE(direct.has_value());
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(ProxySettings, ChoosesByScheme) {
  const auto settings = ProxySettings::from_environment([](const char* name) -> std::optional<std::string> {
    const std::string_view n(name);
    if (n == "ALL_PROXY") {
      return "proxy.all:3128";
    }
    if (n == "http_proxy") {
      return "http://proxy.http:8080";
    }
    if (n == "no_proxy") {
      return "*.ignored, internal.example";
    }
    return std::nullopt;
  });
  struct Case {
    const char* scheme;
    const char* host;
    std::optional<std::string> proxy_host;
  };
  const Case cases[] = {
      {"http", "relay.example", "proxy.http"},
      {"https", "relay.example", "proxy.all"},
      {"https", "internal.example", std::nullopt},
      {"https", "deep.internal.example", std::nullopt},
      {"https", "notinternal.example", "proxy.all"},
  };
  for (const auto& c : cases) {
    const auto chosen = settings.proxy_for(c.scheme, c.host);
    ASSERT_EQ(chosen.has_value(), c.proxy_host.has_value()) << c.scheme << " " << c.host;
    if (chosen) {
      ASSERT_TRUE(chosen->has_value());
      EXPECT_EQ((*chosen)->host, *c.proxy_host);
    }
  }
  const auto socks = ProxySettings::from_environment([](const char* name) -> std::optional<std::string> {
    return std::string_view(name) == "HTTPS_PROXY" ? std::optional<std::string>("socks5://127.0.0.1:1080")
                                                   : std::nullopt;
  });
  const auto refused = socks.proxy_for("https", "relay.example");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value()) << "an unsupported proxy fails instead of being skipped";
  EXPECT_FALSE(socks.proxy_for("http", "relay.example").has_value());
  EXPECT_FALSE(ProxySettings().proxy_for("https", "relay.example").has_value());
}

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificate_ = new testing::TestCertificate(testing::TestCertificate::make()); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }
  static HttpClient trusting_client() {
    HttpClientSettings settings;
    settings.extra_root_certificates_pem = certificate_->certificate_pem;
    return make_client(settings);
  }
  static testing::TestCertificate* certificate_;
};
testing::TestCertificate* HttpClientTls::certificate_ = nullptr;

TEST_F(HttpClientTls, VerifiesTheCertificateAndTheHostName) {
  ScriptedRelay relay(*certificate_);
  relay.on_http([](const SeenRequest&) { return Reply::text(200, "secure"); });
  const std::string port = std::to_string(relay.port());

  auto trusted = send(trusting_client(), get("https://localhost:" + port + "/"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->body, "secure");
  auto by_address = send(trusting_client(), get("https://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(by_address.has_value()) << by_address.error();

  const std::string unknown = http_error_text(send(make_client(), get("https://localhost:" + port + "/")));
  EXPECT_NE(unknown.find("tls handshake"), std::string::npos) << unknown;

  ScriptedRelay misnamed(testing::TestCertificate::make("relay.other.test"));
  const std::string wrong_name =
      http_error_text(send(trusting_client(), get("https://localhost:" + std::to_string(misnamed.port()) + "/")));
  EXPECT_NE(wrong_name.find("tls handshake"), std::string::npos) << wrong_name;
}

TEST_F(HttpClientTls, ADowngradeToHttpLosesTheCredentials) {
  ScriptedRelay plain;
  plain.on_http([](const SeenRequest&) { return Reply::text(200, "plain"); });
  ScriptedRelay secure(*certificate_);
  const std::string plain_url = "http://localhost:" + std::to_string(plain.port()) + "/landed";
  secure.on_http([plain_url](const SeenRequest&) { return Reply::redirect(308, plain_url); });
  ClientRequest request = get("https://localhost:" + std::to_string(secure.port()) + "/");
  request.credentials.push_back({"x-quor-server-token", "tok"});
  auto answer = send(trusting_client(), request);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "plain");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("x-quor-server-token"), std::nullopt);
  EXPECT_EQ(secure.requests()[0].header("x-quor-server-token"), "tok");
}

}  // namespace
}  // namespace quorvane::net
