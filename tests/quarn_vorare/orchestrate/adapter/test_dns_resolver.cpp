/*
 * Tests DnsResolver against one dnsmasq started for the whole suite. It holds an A record for one
 * name, an AAAA record for a second and both for a third, and nothing else under its two local
 * domains. The tests cover answers per record type, the OSError texts for a missing name or record
 * type, a timeout while the server is paused, and which name-server strings the constructor takes.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "local_dnsmasq.hpp"
#include "quarn_vorare/orchestrate/adapter/dns_resolver.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace adapter = quarn_vorare::orchestrate::adapter;
namespace util = quarn_vorare::util;
using adapter::RecordType;

namespace {

class DnsResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once per suite and deleted in TearDownTestSuite, so every test in the suite shares
    // one server and one port.
    dns = new qv_test::LocalDnsmasq({"app.fly.dev,203.0.113.7", "app.flycast,fdaa:0:1:a7b::3",
                                     "both.flycast,198.51.100.4,fdaa::9"},
                                    {"fly.dev", "flycast"});
  }
  static void TearDownTestSuite() { delete dns; }
  static qv_test::LocalDnsmasq* dns;
};
qv_test::LocalDnsmasq* DnsResolverTest::dns = nullptr;

}  // namespace

TEST_F(DnsResolverTest, AnswersRecordsOfTheAskedTypeFromTheChosenServer) {
  struct Case {
    const char* host;
    RecordType type;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"app.fly.dev", RecordType::A, {"203.0.113.7"}},
      {"app.flycast", RecordType::AAAA, {"fdaa:0:1:a7b::3"}},
      {"both.flycast", RecordType::A, {"198.51.100.4"}},
      {"both.flycast", RecordType::AAAA, {"fdaa::9"}},
  };
  adapter::DnsResolver resolver(dns->address());
  for (const Case& c : cases) EXPECT_EQ(resolver.resolve(c.host, c.type), c.addresses) << c.host;
}

TEST_F(DnsResolverTest, MissingNameOrRecordTypeFailsNamingTheHost) {
  struct Case {
    const char* host;
    RecordType type;
    const char* message;
  };
  // A name dnsmasq does not know gives "Domain name not found"; a known name lacking the asked
  // type gives the no-data text.
  const Case cases[] = {
      {"nosuch.fly.dev", RecordType::A, "DNS A query for nosuch.fly.dev failed: Domain name not found"},
      {"app.fly.dev", RecordType::AAAA, "DNS AAAA query for app.fly.dev failed: DNS server returned answer with no data"},
      {"app.flycast", RecordType::A, "DNS A query for app.flycast failed: DNS server returned answer with no data"},
  };
  adapter::DnsResolver resolver(dns->address());
  for (const Case& c : cases) {
    try {
      resolver.resolve(c.host, c.type);
      ADD_FAILURE() << c.host << " resolved";
    } catch (const util::TimeoutError& error) {
      ADD_FAILURE() << error.what();
    } catch (const util::OSError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(DnsResolverTest, ServerThatDoesNotAnswerTimesOut) {
  // With a 200 ms timeout, the 3 s bound shows that the resolver gives up rather than waiting on
  // the paused server.
  adapter::DnsResolver resolver(dns->address(), std::chrono::milliseconds(200), 1);
  dns->pause();
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(resolver.resolve("app.fly.dev", RecordType::A), util::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  dns->resume();
}

TEST(DnsResolver, NameServerMustBeOneAddress) {
  // A list of two servers and an empty string are refused; ports and bracketed IPv6 addresses are
  // accepted.
  for (const char* bad : {"not an address", "8.8.8.8,1.1.1.1", ""}) {
    EXPECT_THROW(adapter::DnsResolver resolver(bad), util::ValueError) << bad;
  }
  for (const char* good : {"8.8.8.8", "127.0.0.1:5353", "fdaa::3", "[fdaa::3]:53"}) {
    EXPECT_NO_THROW(adapter::DnsResolver resolver(good)) << good;
  }
}
