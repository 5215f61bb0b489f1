// The outbound-address guard: address classes, the up-front check, redirect
// targets and the three redirect policies.
#include <gtest/gtest.h>

#include "net/host_lookup.h"
#include "net/outbound_guard.h"

namespace quillmor::net {
namespace {

const std::string kRefused(kRefusalMessage);

struct HostCase {
  const char* url;
  const char* expected;  // empty: allowed
};

// Test names carry this text; CTest drops names holding square brackets from
// its lists, so IPv6 literals are shown without them.
void PrintTo(const HostCase& c, std::ostream* os) {
  for (const char* at = c.url; *at; ++at) *os << (*at == '[' || *at == ']' ? ' ' : *at);
}

// Names must never be looked up in these cases; any lookup fails loudly.
class UpFrontCheck : public ::testing::TestWithParam<HostCase> {};

TEST_P(UpFrontCheck, RefusesOrAdmitsTheHost) {
  ScopedHostLookup no_lookups([](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    ADD_FAILURE() << "looked up " << host;
    return std::unexpected("unexpected lookup");
  });
  SCOPED_TRACE(GetParam().url);
  auto checked = parse_outbound_url(GetParam().url);
  std::string expected = GetParam().expected;
  if (expected.empty()) EXPECT_TRUE(checked) << checked.error();
  else EXPECT_EQ(checked ? "" : checked.error(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UpFrontCheck,
    ::testing::Values(
        HostCase{"http://169.254.1.1/", kRefusalMessage.data()},
        HostCase{"http://[::ffff:169.254.1.1]/", kRefusalMessage.data()},
        HostCase{"http://[::a9fe:101]/", kRefusalMessage.data()},
        HostCase{"http://0.0.0.0/", kRefusalMessage.data()},
        HostCase{"http://255.255.255.255/", kRefusalMessage.data()},
        HostCase{"http://224.0.0.1/", kRefusalMessage.data()},
        HostCase{"http://239.255.255.250:1900/", kRefusalMessage.data()},
        HostCase{"http://[fe80::1]/", kRefusalMessage.data()},
        HostCase{"http://[febf::1]/", kRefusalMessage.data()},
        HostCase{"http://[ff02::1]/", kRefusalMessage.data()},
        HostCase{"http://[::]/", kRefusalMessage.data()},
        // Short and numeric IPv4 forms are read the way the client connects.
        HostCase{"http://0/", kRefusalMessage.data()},
        HostCase{"http://2852039166/", kRefusalMessage.data()},  // 169.254.169.254
        HostCase{"http://169.254.1/", kRefusalMessage.data()},
        HostCase{"http://0xa9.0xfe.1.1/", kRefusalMessage.data()},
        HostCase{"http://%31%36%39.254.1.1/", kRefusalMessage.data()},
        // IPv6 forms that carry a refused IPv4 address (NAT64, 6to4).
        HostCase{"http://[64:ff9b::a9fe:101]/", kRefusalMessage.data()},
        HostCase{"http://[2002:a9fe:101::1]/", kRefusalMessage.data()},
        HostCase{"http://[::ffff:0:0]/", kRefusalMessage.data()},
        HostCase{"http://127.0.0.1:8080/", ""},
        HostCase{"http://0x7f.1/", ""},
        HostCase{"http://[::1]/", ""},
        HostCase{"http://10.0.0.1/", ""},
        HostCase{"http://192.168.1.1/", ""},
        HostCase{"http://0.0.0.1/", ""},
        HostCase{"http://240.0.0.1/", ""},
        HostCase{"https://[::ffff:10.0.0.1]/", ""},
        HostCase{"http://[64:ff9b::a00:1]/", ""},
        HostCase{"http://[2002:a00:1::1]/", ""},
        HostCase{"http://[2001:db8::1]/", ""},
        HostCase{"ftp://example.com/", "Unsupported URL scheme: ftp"},
        HostCase{"file:///etc/passwd", "Unsupported URL scheme: file"},
        // URLs that are not hierarchical are refused by their scheme too.
        HostCase{"data:text/plain,hi", "Unsupported URL scheme: data"},
        HostCase{"JavaScript:alert(1)", "Unsupported URL scheme: javascript"},
        HostCase{"mailto:someone@example.com", "Unsupported URL scheme: mailto"},
        HostCase{"about:blank", "Unsupported URL scheme: about"},
        HostCase{"http://a\u2488b.test/", "Invalid URL: Bad international host name: string contains a disallowed character"},
        HostCase{"http://", "Invalid URL: No host part in the URL"},
        HostCase{"not a url", "Invalid URL: Bad scheme"}),
    [](const auto& test) { return "case" + std::to_string(test.index); });

std::expected<std::vector<IpAddress>, std::string> fake_dns(const std::string& host, std::uint16_t) {
  if (host == "metadata.test") return std::vector<IpAddress>{IpAddress::v4(169, 254, 169, 254)};
  if (host == "mixed.test") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1), IpAddress::v4(169, 254, 1, 1)};
  if (host == "local.test") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1), *IpAddress::parse("::1")};
  if (host == "empty.test") return std::vector<IpAddress>{};
  if (host == "xn--bcher-kva.test") return std::vector<IpAddress>{IpAddress::v4(169, 254, 1, 1)};  // bücher.test
  if (host == "xn--caf-dma.test") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)};      // café.test
  return std::unexpected("Name or service not known");
}

TEST(UpFrontCheck, LooksNamesUpAndRefusesWhenAnyAddressIsRefused) {
  ScopedHostLookup dns(&fake_dns);
  EXPECT_EQ(parse_outbound_url("http://metadata.test/latest").error(), kRefused);
  // One refused address is enough, although the client would connect to the other.
  EXPECT_EQ(parse_outbound_url("https://mixed.test/").error(), kRefused);
  EXPECT_TRUE(parse_outbound_url("http://local.test:9/"));
  EXPECT_EQ(parse_outbound_url("http://nowhere.test/").error(), "Could not resolve host nowhere.test: Name or service not known");
  EXPECT_EQ(parse_outbound_url("http://empty.test/").error(), "Could not resolve host empty.test");
}

TEST(UpFrontCheck, LooksInternationalNamesUpInTheirAsciiForm) {
  ScopedHostLookup dns(&fake_dns);
  EXPECT_EQ(parse_outbound_url("http://BÜCHER.test/").error(), kRefused);
  EXPECT_TRUE(parse_outbound_url("https://café.test:8443/menu"));
  // The client is handed the same name the guard checked.
  auto url = Url::parse("http://Bücher.test:81/a");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "xn--bcher-kva.test");
  EXPECT_EQ(url->text(), "http://xn--bcher-kva.test:81/a");
}

TEST(RedirectTarget, ChecksLiteralsAndNeverLooksNamesUp) {
  ScopedHostLookup no_lookups([](const std::string& host, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    ADD_FAILURE() << "looked up " << host;
    return std::unexpected("unexpected lookup");
  });
  EXPECT_TRUE(check_redirect_target(*Url::parse("http://metadata.test/")));
  EXPECT_EQ(check_redirect_target(*Url::parse("http://169.254.1.1/")).error(), kRefused);
  EXPECT_EQ(check_redirect_target(*Url::parse("ftp://example.com/")).error(), "Unsupported redirect scheme: ftp");
  EXPECT_EQ(check_redirect_target(*Url::parse("ws://127.0.0.1/")).error(), "Unsupported redirect scheme: ws");
  EXPECT_EQ(check_redirect_target(*Url::parse("data:text/html,x")).error(), "Unsupported redirect scheme: data");
}

struct PolicyCase {
  const char* name;
  std::size_t previous;
  const char* target;
  std::function<RedirectDecision(const RedirectAttempt&)> policy;
  std::string expected;  // "follow", "stop" or the failure message
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

std::string outcome(const RedirectDecision& decision) {
  if (std::holds_alternative<RedirectDecision::Follow>(decision.what)) return "follow";
  if (std::holds_alternative<RedirectDecision::Stop>(decision.what)) return "stop";
  return std::get<RedirectDecision::Fail>(decision.what).message;
}

class Policies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policies, Decide) {
  ScopedHostLookup dns(&fake_dns);
  const auto& c = GetParam();
  std::vector<std::string> previous(c.previous, "http://127.0.0.1/");
  auto target = Url::parse(c.target);
  ASSERT_TRUE(target);
  EXPECT_EQ(outcome(c.policy(RedirectAttempt{*target, previous})), c.expected);
}

const auto kFetch = [](const RedirectAttempt& a) { return fetch_redirect_policy(a); };
const auto kPlugin = [](const RedirectAttempt& a) { return plugin_redirect_policy(a); };
const auto kSecureDownload = [](const RedirectAttempt& a) { return download_redirect_policy(true, a); };
const auto kDownload = [](const RedirectAttempt& a) { return download_redirect_policy(false, a); };

INSTANTIATE_TEST_SUITE_P(
    Table, Policies,
    ::testing::Values(
        PolicyCase{"fetch_ninth_follows", 9, "http://127.0.0.1/next", kFetch, "follow"},
        PolicyCase{"fetch_tenth_stops", 10, "http://127.0.0.1/next", kFetch, "stop"},
        PolicyCase{"fetch_refused_literal", 1, "http://169.254.1.1/", kFetch, kRefused},
        PolicyCase{"fetch_name_to_refused", 1, "http://metadata.test/", kFetch, kRefused},
        PolicyCase{"fetch_unresolvable_is_refusal", 1, "http://nowhere.test/", kFetch, kRefused},
        PolicyCase{"fetch_scheme_is_refusal", 1, "ftp://127.0.0.1/", kFetch, kRefused},
        PolicyCase{"plugin_ninth_follows", 9, "http://metadata.test/", kPlugin, "follow"},
        PolicyCase{"plugin_tenth_fails", 10, "http://127.0.0.1/", kPlugin, "Too many redirects."},
        PolicyCase{"plugin_refused_literal", 1, "http://169.254.1.1/", kPlugin, kRefused},
        PolicyCase{"download_secure_refuses_http", 1, "http://127.0.0.1/", kSecureDownload,
                   "Refusing a redirect from HTTPS to plain HTTP."},
        PolicyCase{"download_secure_follows_https", 1, "https://127.0.0.1/", kSecureDownload, "follow"},
        PolicyCase{"download_plain_follows_http", 1, "http://127.0.0.1/", kDownload, "follow"},
        PolicyCase{"download_tenth_fails", 10, "https://127.0.0.1/", kDownload, "Too many redirects."},
        PolicyCase{"download_refused_literal", 1, "https://[fe80::1]/", kDownload, kRefused}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DescribeSendError, FindsTheRefusalAnywhereInTheChain) {
  HttpError error;
  error.url = "http://mixed.test/a";
  error.detail = "Failed to connect";
  EXPECT_EQ(describe_send_error(error), "Request failed: error sending request for url (http://mixed.test/a): Failed to connect");
  error.causes = {"connect error", "because: " + kRefused};
  EXPECT_EQ(describe_send_error(error), kRefused);
  error.kind = HttpError::Kind::Redirect;
  error.causes = {kRefused};
  EXPECT_EQ(describe_send_error(error), kRefused);
}

TEST(DescribeSendError, LeavesUserInformationOutOfTheText) {
  HttpError error;
  error.url = "https://user:hunter2@example.com/x";
  EXPECT_EQ(describe_send_error(error), "Request failed: error sending request for url (https://example.com/x)");
}

}  // namespace
}  // namespace quillmor::net
