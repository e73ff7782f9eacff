/*
 * Tests the meter link: the settings it reads from the environment, how it binds its module
 * logger, how its sockets are closed, direct connects, the request and reply exchange with its
 * retries, and the SOCKS5 proxy path. Most cases run their body through in_fresh_process in a
 * forked child, so each one loads the settings afresh under the variables it names. ScriptedPeer
 * plays the meter or the proxy, LogCapture records each line, and RecordedWaits stands in for the
 * sleep between attempts, so retries are counted without waiting. Descriptor counts from
 * /proc/self/fd and the Sentinels class check that every socket is closed once and only once.
 */
#include "quarn_vorare/vorare/meter_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meter_peers.hpp"
#include "support/secret_logs.hpp"
#include "support/support.hpp"

namespace {

namespace util = quarn_vorare::util;
using namespace quarn_vorare::vorare;
using namespace std::chrono_literals;
using qv_test::Connection;
using qv_test::ScriptedPeer;
using qv_test::to_bytes;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Failed assertions of the running test so far (the child starts with the
// parent's count).
int failed_parts() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  // Only failed parts are counted, so passing assertions and other results never change the total.
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// The module reads its settings once per process, so every case runs in a
// forked child that loads it afresh with exactly these variables (the rest
// unset) and captures lines at debug level. Failures inside the child fail
// the test through its exit status and output.
void in_fresh_process(const Env& env, const std::function<void()>& body) {
  qv_test::ChildResult result = qv_test::run_in_child([&] {
    // All five variables the module reads are cleared first, so nothing from the parent's
    // environment can reach the child unless the case names it.
    for (const char* name : {"VORARE_TIMEOUT_SECONDS", "SOCKS_HOST", "SOCKS_PORT", "SOCKS_USERNAME", "SOCKS_PASSWORD"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : env) {
      // A nullopt entry is skipped and stays unset. An empty string is set as empty, which the
      // settings tests treat differently from unset.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    util::set_log_level(util::Level::Debug);
    // The count is taken before the body runs, so failures the child inherited from the parent do
    // not decide its result.
    int failed_before = failed_parts();
    body();
    return failed_parts() > failed_before ? 1 : 0;
  });
  // The child's output is attached, so a failure shows what the child printed.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// Points the proxy at loopback with all four values present, which turns the proxy on. The timeout
// defaults to "5" seconds; cases pass "0.3" to make failing attempts quick, or "60" to check it on
// the socket.
Env socks_env(int port, const std::string& user, const std::string& password, std::string timeout = "5") {
  return {{"SOCKS_HOST", "127.0.0.1"},
          {"SOCKS_PORT", std::to_string(port)},
          {"SOCKS_USERNAME", user},
          {"SOCKS_PASSWORD", password},
          {"VORARE_TIMEOUT_SECONDS", timeout}};
}

// "LEVEL event" of each line, to compare whole sequences.
std::vector<std::string> lines(const util::LogCapture& capture) {
  std::vector<std::string> result;
  // Fields are dropped, so whole sequences compare by level and event alone, e.g. "DEBUG
  // connect()".
  for (const auto& record : capture.records()) result.push_back(util::level_name(record.level) + " " + record.event);
  return result;
}

std::vector<std::string> repeated(const std::vector<std::string>& block, int times) {
  std::vector<std::string> result;
  // For example, a four-line attempt block repeated 5 times gives the 20 lines expected from five
  // failing attempts.
  for (int i = 0; i < times; ++i) result.insert(result.end(), block.begin(), block.end());
  return result;
}

std::vector<std::string> field_names(const util::LogRecord& record) {
  std::vector<std::string> names;
  // Names come in the record's own order, so comparing them with a vector also checks the order.
  for (const auto& [name, value] : record.fields) names.push_back(name);
  return names;
}

int open_descriptors() {
  // Every call counts the same way, so tests compare two counts rather than read a single one.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Descriptors a test opens while the link is at work. Each takes the lowest
// free number, which is the number of the socket the link closed last, so a
// second close of that socket would close one of these instead.
class Sentinels {
 public:
  Sentinels() = default;
  // Copying is deleted, so each descriptor has a single owner and is closed only once, by the
  // destructor.
  Sentinels(const Sentinels&) = delete;
  Sentinels& operator=(const Sentinels&) = delete;
  ~Sentinels() {
    for (int fd : fds_) ::close(fd);
  }
  // A failed open stores -1, and lost() then reports it.
  void open() { fds_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
  int count() const { return static_cast<int>(fds_.size()); }
  // Those no longer open on /dev/null, by number.
  std::vector<int> lost() const {
    // The device number of /dev/null is what each sentinel must still match.
    struct stat null_device {};
    ::stat("/dev/null", &null_device);
    std::vector<int> gone;
    for (int fd : fds_) {
      struct stat status {};
      // A sentinel counts as lost if it never opened, is now closed, or now refers to something
      // other than the /dev/null character device. For example, if the link closed number 5 twice
      // while a sentinel held 5, fstat fails there.
      if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != null_device.st_rdev) {
        gone.push_back(fd);
      }
    }
    return gone;
  }

 private:
  std::vector<int> fds_;
};

// Records each wait the link asks for instead of sleeping, so retries run at once and their
// spacing can still be checked.
struct RecordedWaits {
  std::vector<std::chrono::seconds> waits;
  // When given, each wait also opens a sentinel.
  Sentinels* sentinels = nullptr;
  MeterLink::Sleeper sleeper() {
    // The lambda captures this, so the RecordedWaits must outlive any link given the sleeper.
    return [this](std::chrono::seconds wait) {
      waits.push_back(wait);
      if (sentinels != nullptr) sentinels->open();
    };
  }
};
// Four 7-second waits: the spacing the tests expect between five attempts.
const std::vector<std::chrono::seconds> kFourWaits(4, 7s);

// Kind name of the failure nested in a RetryError ("" when none).
std::string cause_kind(const std::exception& failure) {
  try {
    // This rethrows only when the failure carries a nested cause; otherwise it returns and the
    // function yields "".
    std::rethrow_if_nested(failure);
  } catch (const std::exception& cause) {
    return std::string(util::error_kind(cause));
  }
  return "";
}

// Runs the exchange expecting every attempt to fail; returns the RetryError.
std::exception_ptr exhausted(const MeterLink& link, const Bytes& request) {
  try {
    // Exceptions other than RetryError are not caught here and leave the test.
    link.send_message(request);
  } catch (const RetryError&) {
    return std::current_exception();
  }
  // Reached only when send_message returned a reply.
  ADD_FAILURE() << "send_message did not fail with RetryError";
  return nullptr;
}

std::string cause_kind(std::exception_ptr failure) {
  try {
    // The pointer is rethrown only to reach the exception object and read its nested cause.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return cause_kind(error);
  }
}

// The secret in neither its plain nor its URL form in any line or failure text.
void expect_secret_absent(const util::LogCapture& capture, std::exception_ptr failure, const std::string& secret) {
  std::string url_form;
  // Every byte that is not a letter or digit becomes %XX in upper-case hex, so "a:b" becomes
  // "a%3Ab".
  for (unsigned char c : secret) url_form += std::isalnum(c) ? std::string(1, c) : fmt::format("%{:02X}", c);
  std::vector<std::string> texts;
  // The rendered line includes its fields, so a secret placed in a field is caught too.
  for (const auto& record : capture.records()) texts.push_back(util::render_line(record));
  // The failure's trace from format_trace is checked as well, when a failure is given.
  if (failure) texts.push_back(util::format_trace(failure));
  for (const std::string& text : texts) {
    qv_test::expect_no_secrets(text, "a log line or the failure");
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(url_form), std::string::npos);
  }
}

ScriptedPeer::Handler answering(Bytes reply) {
  // The peer reads once, replies, then waits for the link to close, so the link gets its reply
  // before the peer closes.
  return [reply](Connection& client) {
    client.read_some();
    client.send(reply);
    client.wait_for_close();
  };
}

// This is logged as the hex text "0102ff7e" in the "sending" line.
const Bytes kRequest{0x01, 0x02, 0xff, 0x7e};

// ---- settings read at load ----

TEST(MeterLinkSettings, TimeoutIsReadAsSecondsWithTenWhenUnsetOrEmpty) {
  const struct {
    std::optional<std::string> text;
    double seconds;
  } cases[] = {{std::nullopt, 10.0}, {"", 10.0}, {"2.5", 2.5}, {" 3 ", 3.0}, {"\t60\n", 60.0}, {"+4", 4.0}, {"1e1", 10.0}, {".5", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    in_fresh_process({{"VORARE_TIMEOUT_SECONDS", c.text}},
                     [&] { EXPECT_DOUBLE_EQ(settings().socket_timeout_seconds, c.seconds); });
  }
}

TEST(MeterLinkSettings, TimeoutThatIsNotAPositiveFiniteNumberFailsTheLoad) {
  // Each of these is rejected: a unit suffix, words, blank text, zero, negatives, nan and inf,
  // "1e999" which overflows, and hex.
  for (std::string text : {"10s", "abc", " ", "0", "-1", "0.0", "nan", "inf", "1e999", "0x10"}) {
    SCOPED_TRACE(text);
    in_fresh_process({{"VORARE_TIMEOUT_SECONDS", text}}, [&] {
      std::string message = "VORARE_TIMEOUT_SECONDS must be a positive number of seconds, not '" + text + "'";
      for (int load = 0; load < 2; ++load) {  // a failed load is not remembered as loaded
        try {
          // Making a link triggers the load, so the ValueError with the exact message is expected
          // here.
          MeterLink link("127.0.0.1");
          ADD_FAILURE() << "the link was made";
        } catch (const util::ValueError& failure) {
          EXPECT_EQ(failure.message(), message);
        }
      }
    });
  }
}

TEST(MeterLinkSettings, ProxyIsUsedOnlyWhenAllFourValuesArePresentEvenEmpty) {
  const struct {
    std::optional<std::string> host, port, user, password;
    bool use_socks;
  } cases[] = {
      {" proxy ", "1080x", "", "", true},
      {"proxy", "1080", "user", std::nullopt, false},
      {std::nullopt, "1080", "user", "pass", false},
      {"proxy", std::nullopt, "user", "pass", false},
      {"proxy", "1080", std::nullopt, "pass", false},
  };
  for (const auto& c : cases) {
    in_fresh_process({{"SOCKS_HOST", c.host}, {"SOCKS_PORT", c.port}, {"SOCKS_USERNAME", c.user}, {"SOCKS_PASSWORD", c.password}},
                     [&] {
                       EXPECT_EQ(settings().use_socks, c.use_socks);
                       EXPECT_EQ(settings().socks_host, c.host);  // kept as set, blanks too
                       EXPECT_EQ(settings().socks_port, c.port);
                       EXPECT_EQ(settings().socks_username, c.user);
                       EXPECT_EQ(settings().socks_password, c.password);
                     });
  }
}

TEST(MeterLinkSettings, LaterEnvironmentChangesHaveNoEffect) {
  in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "2"}}, [] {
    // The link loads the settings, so the values set afterwards must not change what settings()
    // reports.
    MeterLink link("127.0.0.1");
    ::setenv("VORARE_TIMEOUT_SECONDS", "9", 1);
    ::setenv("SOCKS_HOST", "h", 1);
    ::setenv("SOCKS_PORT", "1", 1);
    ::setenv("SOCKS_USERNAME", "u", 1);
    ::setenv("SOCKS_PASSWORD", "p", 1);
    EXPECT_EQ(settings().socket_timeout_seconds, 2.0);
    EXPECT_FALSE(settings().use_socks);
  });
}

// ---- the link and its logger ----

TEST(MeterLink, PortIs8080UnlessGiven) {
  in_fresh_process({}, [] {
    MeterLink plain("10.1.2.3");
    EXPECT_EQ(plain.host, "10.1.2.3");
    EXPECT_EQ(plain.port, 8080);
    // An explicit port replaces the default of 8080.
    EXPECT_EQ(MeterLink("meter.example", 9000).port, 9000);
  });
}

TEST(MeterLinkLogger, EachLinkRebindsTheModuleLoggerForEveryLinkOfTheProcess) {
  in_fresh_process({}, [] {
    // No field is bound before any link exists.
    EXPECT_TRUE(logger().bound().empty());
    // Nothing listens on this port, so the connect is refused at once.
    int port = qv_test::refused_port();
    MeterLink first("127.0.0.1", port);
    MeterLink second("localhost", port);
    // Capture starts after both links are made, so only the lines of _open_socket are checked.
    util::LogCapture capture;
    EXPECT_THROW(first._open_socket(), ConnectionRefusedError);
    for (const auto& record : capture.records()) {
      // The first link's lines carry the second link's host: the binding is shared and the most
      // recent link wins.
      EXPECT_EQ(record.fields, (util::Fields{{"host", "localhost"}})) << record.event;
    }
    EXPECT_EQ(lines(capture), (std::vector<std::string>{"DEBUG connect()", "WARNING ConnectionRefused connecting to socket"}));
  });
}

TEST(MeterLinkLogger, LinksMadeOnSeveralThreadsAtOnceEachBindTheirHost) {
  in_fresh_process({}, [] {
    util::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Eight threads each make 300 links and log one line after each.
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) {
          MeterLink link("meter-" + std::to_string(t));
          logger().debug("made");
        }
      });
    }
    for (auto& thread : threads) thread.join();
    auto records = capture.records();
    // 8 × 300 = 2400 records. Each must hold exactly one host field. The host may be another
    // thread's, since the binding is shared, so only its prefix is checked.
    ASSERT_EQ(records.size(), 8u * 300u);
    for (const auto& record : records) {
      ASSERT_EQ(field_names(record), std::vector<std::string>{"host"});
      EXPECT_THAT(record.field("host").as_text(), StartsWith("meter-"));
    }
    EXPECT_THAT(logger().bound().at(0).second.as_text(), StartsWith("meter-"));
  });
}

// ---- sockets ----

TEST(Socket, ClosesItsDescriptorExactlyOnce) {
  // Socket::tcp opens a TCP socket.
  Socket sock = Socket::tcp();
  int number = sock.fd();
  sock.close();
  // The number is free again and the next open takes it: a second close, or
  // the handle going, must not touch that newcomer.
  int newcomer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // POSIX hands out the lowest free number, so the newcomer reuses the socket's number. The rest
  // of the test relies on this, hence ASSERT.
  ASSERT_EQ(newcomer, number);
  // A second close on the same handle must do nothing.
  sock.close();
  // Moving out of a closed handle and then destroying the target must not close the number either.
  Socket moved = std::move(sock);
  { Socket gone = std::move(moved); }
  // F_GETFD succeeds only while the newcomer is still open.
  EXPECT_NE(::fcntl(newcomer, F_GETFD), -1);
  ::close(newcomer);
}

// ---- opening the connection directly ----

TEST(MeterLinkDirect, OpenedSocketWaitsAtMostTheSocketTimeout) {
  // A timeout of 2.5 seconds must show on both socket options as 2 seconds plus 500000
  // microseconds.
  in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "2.5"}}, [] {
    // The peer only waits for the close, so the connection stays open while the options are read.
    ScriptedPeer meter({[](Connection& client) { client.wait_for_close(); }});
    MeterLink link("127.0.0.1", meter.port());
    util::LogCapture capture;
    Socket sock = link._open_socket(1);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval limit{};
      socklen_t size = sizeof limit;
      ASSERT_EQ(::getsockopt(sock.fd(), SOL_SOCKET, option, &limit, &size), 0);
      EXPECT_EQ(limit.tv_sec, 2);
      EXPECT_EQ(limit.tv_usec, 500000);
    }
    EXPECT_EQ(lines(capture), std::vector<std::string>{"DEBUG connect()"});
  });
}

TEST(MeterLinkDirect, FailedConnectIsLoggedAndPassedOnWithTheSocketClosed) {
  // The 0.3-second timeout keeps the timeout case short.
  in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "0.3"}}, [] {
    qv_test::BlackholeListener unanswered;
    const struct {
      std::string host;
      int port;
      std::string kind, line, error;  // error: the start of the `error` field, none when empty
    } cases[] = {
        {"127.0.0.1", qv_test::refused_port(), "ConnectionRefusedError", "WARNING ConnectionRefused connecting to socket", ""},
        // Empty label: refused by the resolver itself, no query leaves the host.
        {"meter..invalid", 8080, "OSError", "WARNING Error connecting to socket", "OSError: [Errno "},
        {"127.0.0.1", unanswered.port(), "TimeoutError", "INFO timeout connecting to socket", "TimeoutError: timed out"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      MeterLink link(c.host, c.port);
      util::LogCapture capture;
      // The count before the call shows any socket the failed connect left open.
      int before = open_descriptors();
      try {
        link._open_socket(1);
        ADD_FAILURE() << "connected";
      } catch (const std::exception& failure) {
        EXPECT_EQ(util::error_kind(failure), c.kind);
      }
      EXPECT_EQ(open_descriptors(), before);
      ASSERT_EQ(lines(capture), (std::vector<std::string>{"DEBUG connect()", c.line}));
      const util::LogRecord failure_line = capture.records().back();
      // A refusal line carries only the host. The other lines add an error field that starts with
      // the given text.
      if (c.error.empty()) {
        EXPECT_EQ(field_names(failure_line), std::vector<std::string>{"host"});
      } else {
        EXPECT_THAT(failure_line.field("error").as_text(), StartsWith(c.error));
      }
    }
  });
}

// ---- the exchange ----

TEST(MeterLinkExchange, AnsweringMeterGivesItsReplyInOneAttempt) {
  in_fresh_process({}, [] {
    // The meter answers with three bytes after reading the request.
    ScriptedPeer meter({answering({0x00, 0xab, 0x10})});
    RecordedWaits waits;
    MeterLink link("127.0.0.1", meter.port(), waits.sleeper());
    util::LogCapture capture;
    EXPECT_EQ(link.send_message(kRequest), (Bytes{0x00, 0xab, 0x10}));
    EXPECT_EQ(lines(capture), (std::vector<std::string>{"DEBUG connect()", "DEBUG sending", "DEBUG received response"}));
    auto records = capture.records();
    // Payloads are logged as lower-case hex, after the bound host.
    EXPECT_EQ(records[1].fields, (util::Fields{{"host", "127.0.0.1"}, {"request_payload", "0102ff7e"}}));
    EXPECT_EQ(records[2].fields, (util::Fields{{"host", "127.0.0.1"}, {"response_payload", "00ab10"}}));
    // No wait happens, since the first attempt succeeds.
    EXPECT_TRUE(waits.waits.empty());
    // The meter received the request once, whole.
    EXPECT_EQ(meter.received(), std::vector<Bytes>{kRequest});
  });
}

TEST(MeterLinkExchange, ReplyIsWhatOneReceiveGaveAndIsNotRetried) {
  Bytes long_reply(600);
  // The cast wraps the index, so the bytes run 0 to 255 and then start again at 0.
  for (std::size_t i = 0; i < long_reply.size(); ++i) long_reply[i] = static_cast<std::uint8_t>(i);
  const struct {
    const char* name;
    ScriptedPeer::Handler meter;
    Bytes response;
  } cases[] = {
      {"over 512 bytes", answering(long_reply), Bytes(long_reply.begin(), long_reply.begin() + 512)},
      {"in two parts",
       [](Connection& client) {
         client.read_some();
         client.send(to_bytes("first"));
         std::this_thread::sleep_for(300ms);
         client.send(to_bytes("second"));
         client.wait_for_close();
       },
       to_bytes("first")},
      {"closed without answer", [](Connection& client) { client.read_some(); }, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process({}, [&] {
      int before = open_descriptors();
      {
        ScriptedPeer meter({c.meter});
        RecordedWaits waits;
        MeterLink link("127.0.0.1", meter.port(), waits.sleeper());
        util::LogCapture capture;
        EXPECT_EQ(link.send_message(kRequest), c.response);
        EXPECT_EQ(meter.connections(), 1);
        EXPECT_TRUE(waits.waits.empty());
        EXPECT_EQ(capture.records().back().event, "received response");
        // The expected hex is built the same way as the log, e.g. {0x00, 0xab} gives "00ab".
        EXPECT_EQ(capture.records().back().field("response_payload").as_text(),
                  fmt::format("{:02x}", fmt::join(c.response, "")));
      }
      EXPECT_EQ(open_descriptors(), before);  // the meter's side is gone too by now
    });
  }
}

TEST(MeterLinkExchange, FailingAttemptIsRetriedFiveTimesSevenSecondsApart) {
  // 8 MiB, more than the socket buffers hold, so the write blocks while the meter is not reading.
  const Bytes big_request(8 << 20, 0x5a);  // more than the socket buffers hold
  const struct {
    const char* name;
    ScriptedPeer::Handler meter;
    Bytes request;
    std::vector<std::string> attempt_lines;
    const char* cause;
  } cases[] = {
      {"silent meter", [](Connection& client) { client.wait_for_close(); }, kRequest,
       {"DEBUG connect()", "DEBUG sending", "WARNING Error reading from socket", "WARNING Timeout in send_message"},
       "TimeoutError"},
      {"reset by the meter",
       [](Connection& client) {
         client.read_some();
         client.reset();
       },
       kRequest,
       {"DEBUG connect()", "DEBUG sending", "WARNING Error reading from socket",
        "ERROR socket.error [Errno 104] Connection reset by peer"},
       "OSError"},
      {"meter that never reads", [](Connection& client) { client.hold(); }, big_request,
       {"DEBUG connect()", "DEBUG sending", "ERROR Error writing to socket", "WARNING Timeout in send_message"},
       "TimeoutError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "0.3"}}, [&] {
      int before = open_descriptors();
      {
        ScriptedPeer meter({c.meter}, 4096);
        RecordedWaits waits;
        MeterLink link("127.0.0.1", meter.port(), waits.sleeper());
        util::LogCapture capture;
        // exhausted fails the test unless all attempts fail with a RetryError.
        std::exception_ptr failure = exhausted(link, c.request);
        EXPECT_EQ(cause_kind(failure), c.cause);
        // Five connections, one per attempt, with four 7-second waits between them.
        EXPECT_EQ(meter.connections(), 5);
        EXPECT_EQ(waits.waits, kFourWaits);
        // Each attempt logs the same four lines, so the whole log is the block repeated five
        // times.
        EXPECT_EQ(lines(capture), repeated(c.attempt_lines, 5));
        for (const auto& record : capture.records()) {
          // Any line whose event starts with "Error " must carry the error field.
          if (record.event.starts_with("Error ")) {
            EXPECT_TRUE(record.has_field("error"));
          }
        }
      }
      EXPECT_EQ(open_descriptors(), before);
    });
  }
}

TEST(MeterLinkExchange, WriteFailureOtherThanTimeoutIsLoggedAsSocketError) {
  in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "2"}}, [] {
    // Reset as soon as accepted, while the request is still being written.
    ScriptedPeer meter({[](Connection& client) { client.reset(); }}, 4096);
    RecordedWaits waits;
    MeterLink link("127.0.0.1", meter.port(), waits.sleeper());
    util::LogCapture capture;
    // An 8 MiB request keeps the write going when the reset arrives.
    std::exception_ptr failure = exhausted(link, Bytes(8 << 20, 0x5a));
    EXPECT_EQ(cause_kind(failure), "OSError");
    auto records = capture.records();
    // 20 records: five attempts of four lines each.
    ASSERT_EQ(records.size(), 20u);
    // Steps to each attempt's third line, the write error, and its fourth, the errno line, both at
    // error level.
    for (std::size_t i = 0; i < records.size(); i += 4) {
      EXPECT_EQ(records[i + 2].event, "Error writing to socket");
      EXPECT_EQ(records[i + 2].level, util::Level::Error);
      EXPECT_EQ(records[i + 3].level, util::Level::Error);
      EXPECT_THAT(records[i + 3].event, StartsWith("socket.error [Errno "));
    }
  });
}

TEST(MeterLinkExchange, UnreachableMeterIsTriedFiveTimesWithTheConnectLinesOnly) {
  in_fresh_process({}, [] {
    RecordedWaits waits;
    MeterLink link("127.0.0.1", qv_test::refused_port(), waits.sleeper());
    util::LogCapture capture;
    EXPECT_EQ(cause_kind(exhausted(link, kRequest)), "ConnectionRefusedError");
    EXPECT_EQ(waits.waits, kFourWaits);
    // Each attempt logs only the connect and the refusal, two lines, and never reaches "sending".
    EXPECT_EQ(lines(capture), repeated({"DEBUG connect()", "WARNING ConnectionRefused connecting to socket"}, 5));
  });
}

TEST(MeterLinkExchange, AnswerOnTheSecondAttemptIsReturnedAfterOneWait) {
  in_fresh_process({}, [] {
    // The first connection reads and then resets; the second answers "ok".
    ScriptedPeer meter({[](Connection& client) { client.read_some(); client.reset(); }, answering(to_bytes("ok"))});
    RecordedWaits waits;
    MeterLink link("127.0.0.1", meter.port(), waits.sleeper());
    util::LogCapture capture;
    EXPECT_EQ(link.send_message(kRequest), to_bytes("ok"));
    // A single 7-second wait comes between the two attempts.
    EXPECT_EQ(waits.waits, std::vector<std::chrono::seconds>{7s});
    EXPECT_EQ(capture.with_event("sending").size(), 2u);  // the request once per attempt
    EXPECT_EQ(meter.received(), (std::vector<Bytes>{kRequest, kRequest}));
  });
}

TEST(MeterLinkExchange, WholeRequestIsWrittenWhenTheMeterReadsSlowly) {
  // The meter drains for longer than the socket time-out, so one send stops
  // short; the rest must follow rather than be dropped. It answers at once so
  // that the read does not wait on the draining.
  // Draining takes about 1.3 s against a 1 s time-out: long enough for a
  // send to stop short, with room for a loaded machine to stall the reader.
  Bytes request(4 << 20);
  // The fixed seed makes the content the same on every run, so a dropped or reordered chunk shows
  // as a mismatch.
  std::mt19937 random(7);
  for (auto& byte : request) byte = static_cast<std::uint8_t>(random());
  in_fresh_process({{"VORARE_TIMEOUT_SECONDS", "1"}}, [&] {
    ScriptedPeer meter({[](Connection& client) {
                         client.send(to_bytes("ack"));
                         while (!client.read_some(64 << 10).empty()) std::this_thread::sleep_for(20ms);
                       }},
                       64 << 10);
    // The sleeper does nothing, so a retry would not wait.
    MeterLink link("127.0.0.1", meter.port(), [](std::chrono::seconds) {});
    util::LogCapture capture;
    EXPECT_EQ(link.send_message(request), to_bytes("ack"));
    EXPECT_EQ(meter.connections(), 1);
    // Waits up to 1000 × 20 ms = 20 seconds for the meter to drain the whole request before
    // comparing.
    for (int wait = 0; wait < 1000 && meter.received().at(0).size() < request.size(); ++wait) {
      std::this_thread::sleep_for(20ms);
    }
    // Comparing with == keeps a mismatch from printing both 4 MiB buffers.
    EXPECT_TRUE(meter.received().at(0) == request);
  });
}

// ---- through the SOCKS5 proxy ----

// Debian's microsocks with credentials that need escaping in a URL.
class MeterLinkThroughMicrosocks : public ::testing::Test {
 protected:
  // The user holds characters that carry meaning in a URL.
  static inline const std::string kUser = "m:e@t/e#r%41";
  // The canary prefix lets expect_no_secrets spot the password in any text.
  static inline const std::string kPassword = qv_test::secret_canary("SOCKS_PASSWORD") + "p:a@s/s#w%2Fd";
  // One proxy serves the whole suite; it is started before the first test and stopped after the
  // last.
  static void SetUpTestSuite() { proxy_ = std::make_unique<qv_test::Microsocks>(kUser, kPassword); }
  static void TearDownTestSuite() { proxy_.reset(); }
  static inline std::unique_ptr<qv_test::Microsocks> proxy_;
};

TEST_F(MeterLinkThroughMicrosocks, ExchangeGoesThroughTheProxyWithTheCredentialsAsSet) {
  // A 60-second timeout makes the socket option below show 60.
  in_fresh_process(socks_env(proxy_->port(), kUser, kPassword, "60"), [] {
    ScriptedPeer meter({answering(to_bytes("pong"))});
    MeterLink link("127.0.0.1", meter.port());
    util::LogCapture capture;
    EXPECT_EQ(link.send_message(to_bytes("ping")), to_bytes("pong"));
    EXPECT_EQ(lines(capture), (std::vector<std::string>{"DEBUG use socks", "DEBUG proxy.connect()", "DEBUG connected",
                                                        "DEBUG sending", "DEBUG received response"}));
    // The proxy.connect() line carries the proxy host, port, username and attempt 1, but no
    // password.
    EXPECT_EQ(capture.records()[1].fields, (util::Fields{{"host", "127.0.0.1"},
                                                        {"socks_host", "127.0.0.1"},
                                                        {"socks_port", std::to_string(proxy_->port())},
                                                        {"socks_username", kUser},
                                                        {"attempt", 1}}));
    expect_secret_absent(capture, nullptr, kPassword);

    // The socket handed over blocks, bounded by the socket time-out rather
    // than the proxy's 10 seconds.
    Socket sock = link._open_socket(1);
    // The handed-over socket must be in blocking mode.
    EXPECT_EQ(::fcntl(sock.fd(), F_GETFL) & O_NONBLOCK, 0);
    timeval limit{};
    socklen_t size = sizeof limit;
    ASSERT_EQ(::getsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, &size), 0);
    EXPECT_EQ(limit.tv_sec, 60);
  });
}

// The proxy client hands its connection over: the link closes it once, and
// nothing of the client's stays open or closes it again later.
TEST_F(MeterLinkThroughMicrosocks, HandedOverSocketIsTheLinksAloneToClose) {
  // Out here, so that the meter's side of each connection is not counted.
  ScriptedPeer meter({answering(to_bytes("pong"))});
  in_fresh_process(socks_env(proxy_->port(), kUser, kPassword), [&] {
    MeterLink link("127.0.0.1", meter.port());
    util::LogCapture capture;
    // Counted after the capture starts, so a later difference comes only from the link.
    const int before = open_descriptors();
    Sentinels sentinels;
    {
      Socket sock = link._open_socket(1);
      // Exactly one new descriptor: the handed-over socket. The proxy client kept nothing else
      // open.
      EXPECT_EQ(open_descriptors(), before + 1);
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ASSERT_EQ(::getpeername(sock.fd(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
      // The link's socket is connected to the proxy, not to the meter.
      EXPECT_EQ(ntohs(peer.sin_port), proxy_->port());
      sock.close();
    }
    // Each sentinel takes the number freed last, so a late second close of that socket would hit
    // the sentinel.
    sentinels.open();
    EXPECT_EQ(link.send_message(to_bytes("ping")), to_bytes("pong"));
    sentinels.open();
    EXPECT_EQ(link.send_message(to_bytes("ping")), to_bytes("pong"));
    EXPECT_EQ(sentinels.lost(), std::vector<int>{});
    // Apart from the sentinels, every descriptor opened during the exchanges is closed again.
    EXPECT_EQ(open_descriptors(), before + sentinels.count());
    EXPECT_EQ(capture.with_event("socket.error").size(), 0u);
  });
}

// Every way an attempt through the proxy can fail, before the proxy client
// hands a connection over and after: five attempts, and afterwards the same
// descriptors open as before but for the sentinels opened at each wait, all
// of which are still open.
TEST_F(MeterLinkThroughMicrosocks, FailedAttemptsLeaveNoProxySocketOpenAndCloseNoneTwice) {
  // Scripted proxies that give reply codes 5 and 1 to the connect request.
  ScriptedPeer refusing_proxy({qv_test::socks5_replying(5)});
  ScriptedPeer failing_proxy({qv_test::socks5_replying(1)});
  ScriptedPeer silent_meter({[](Connection& client) { client.wait_for_close(); }});
  const struct {
    const char* name;
    std::string socks_port, user, password;
    int meter_port;
    const char* cause;
  } cases[] = {
      {"destination refused", std::to_string(refusing_proxy.port()), "user", "pass", 9, "ProxyError"},
      {"proxy failure", std::to_string(failing_proxy.port()), "user", "pass", 9, "ProxyError"},
      {"password rejected", std::to_string(proxy_->port()), kUser, "wrong", 9, "ProxyError"},
      {"proxy unreachable", std::to_string(qv_test::refused_port()), "user", "pass", 9, "ProxyConnectionError"},
      {"proxy port not a number", "abc", "user", "pass", 9, "ValueError"},
      {"silent meter behind the proxy", std::to_string(proxy_->port()), kUser, kPassword, silent_meter.port(),
       "TimeoutError"},
      {"meter behind the proxy refuses", std::to_string(proxy_->port()), kUser, kPassword, qv_test::refused_port(),
       "ProxyError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port 0 here is replaced by the case's value on the next line, "abc" included.
    Env env = socks_env(0, c.user, c.password, "0.3");
    env["SOCKS_PORT"] = c.socks_port;
    in_fresh_process(env, [&] {
      Sentinels sentinels;
      RecordedWaits waits;
      // Each wait opens a sentinel, which reuses the number freed by the failed attempt.
      waits.sentinels = &sentinels;
      MeterLink link("127.0.0.1", c.meter_port, waits.sleeper());
      util::LogCapture capture;
      const int before = open_descriptors();
      EXPECT_EQ(cause_kind(exhausted(link, kRequest)), c.cause);
      EXPECT_EQ(waits.waits, kFourWaits);
      // No sentinel may be closed or replaced by a later close of a proxy socket.
      EXPECT_EQ(sentinels.lost(), std::vector<int>{});
      EXPECT_EQ(open_descriptors(), before + sentinels.count());
    });
  }
}

TEST_F(MeterLinkThroughMicrosocks, RejectedPasswordIsAProxyErrorWarnedThenErrorOnTheLastAttempt) {
  // The canary prefix and URL-sensitive characters make both the plain and the escaped form
  // detectable.
  const std::string wrong = qv_test::secret_canary("SOCKS_PASSWORD") + "w:r@o/n#g%";
  in_fresh_process(socks_env(proxy_->port(), kUser, wrong), [&] {
    RecordedWaits waits;
    MeterLink link("127.0.0.1", 9, waits.sleeper());
    util::LogCapture capture;
    std::exception_ptr failure = exhausted(link, kRequest);
    EXPECT_EQ(cause_kind(failure), "ProxyError");
    EXPECT_EQ(waits.waits, kFourWaits);
    auto errors = capture.records();
    // Only the ProxyError lines are kept, one per attempt.
    std::erase_if(errors, [](const util::LogRecord& record) { return !record.event.starts_with("ProxyError: "); });
    ASSERT_EQ(errors.size(), 5u);
    for (int attempt = 1; attempt <= 5; ++attempt) {
      const auto& record = errors[attempt - 1];
      // The first four attempts warn and the fifth logs an error; each line carries its attempt
      // number.
      EXPECT_EQ(record.level, attempt < 5 ? util::Level::Warning : util::Level::Error);
      EXPECT_EQ(record.field("attempt"), util::Value(attempt));
    }
    expect_secret_absent(capture, failure, wrong);
  });
}

TEST(MeterLinkSocks, ReplyCodesAreToldApartAndRefusedDestinationStaysAtDebug) {
  const struct {
    std::uint8_t code;
    std::string event;
    std::array<util::Level, 5> levels;
  } cases[] = {
      {5, "Connection refused by destination host", {util::Level::Debug, util::Level::Debug, util::Level::Debug, util::Level::Debug, util::Level::Debug}},
      {1, "ProxyError: General SOCKS server failure", {util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Error}},
      {2, "ProxyError: Connection not allowed by ruleset", {util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Error}},
      {3, "ProxyError: Network unreachable", {util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Error}},
      {4, "ProxyError: Host unreachable", {util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Error}},
      {6, "ProxyError: TTL expired", {util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Warning, util::Level::Error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ScriptedPeer proxy({qv_test::socks5_replying(c.code)});
    Env env = socks_env(proxy.port(), "user", qv_test::secret_canary("SOCKS_PASSWORD"));
    env["NO_PROXY"] = "*";  // the link's proxy is not the caller's to bypass
    in_fresh_process(env, [&] {
      RecordedWaits waits;
      MeterLink link("127.0.0.1", 9, waits.sleeper());
      util::LogCapture capture;
      // Every reply code ends as a ProxyError nested in the RetryError.
      EXPECT_EQ(cause_kind(exhausted(link, kRequest)), "ProxyError");
      EXPECT_EQ(waits.waits, kFourWaits);
      // The proxy never connects, so nothing is sent to the meter.
      EXPECT_EQ(capture.with_event("sending").size(), 0u);
      auto connects = capture.with_event("proxy.connect()");
      auto failures = capture.with_event(c.event);
      ASSERT_EQ(connects.size(), 5u);
      ASSERT_EQ(failures.size(), 5u);
      for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(connects[attempt - 1].field("attempt"), util::Value(attempt));
        EXPECT_EQ(failures[attempt - 1].level, c.levels[attempt - 1]);
        EXPECT_EQ(failures[attempt - 1].has_field("attempt"), c.code != 5);
      }
      // 15 lines: five attempts of three lines each.
      EXPECT_EQ(capture.records().size(), 15u);
      qv_test::expect_no_secrets(capture);
    });
    // Checked in the parent, where the scripted proxy lives: one connection per attempt.
    EXPECT_EQ(proxy.connections(), 5);
  }
}

TEST(MeterLinkSocks, CredentialsReachTheProxyByteForByte) {
  const struct {
    std::string user, password;
  } cases[] = {{"m:e@t/e#r%41", "p:a@s/s#w%2Fd%"}, {"user", ""}, {"%%", "caf\xc3\xa9 +"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    ScriptedPeer proxy({qv_test::socks5_replying(5)});
    in_fresh_process(socks_env(proxy.port(), c.user, c.password), [&] {
      MeterLink link("127.0.0.1", 9);
      util::LogCapture capture;
      // Reply code 5 fails the open only after the credentials have been sent.
      EXPECT_THROW(link._open_socket(), ProxyError);
      auto connect = capture.with_event("proxy.connect()").at(0);
      EXPECT_EQ(field_names(connect), (std::vector<std::string>{"host", "socks_host", "socks_port", "socks_username", "attempt"}));
      EXPECT_EQ(connect.field("socks_username"), util::Value(c.user));
      // Called without an attempt number, the attempt field is present but null.
      EXPECT_TRUE(connect.field("attempt").is_null());
    });
    // The greeting (version, method count, methods), then the RFC 1929
    // sub-negotiation: version 1, length and user, length and password.
    Bytes got = proxy.received().at(0);
    ASSERT_GE(got.size(), 2u);
    // got[1] is the method count, so authentication starts after 2 + count bytes; with two methods
    // it starts at offset 4.
    Bytes auth(got.begin() + 2 + got[1], got.end());
    // Each length is a single byte, followed by the raw bytes with no escaping.
    Bytes expected{1, static_cast<std::uint8_t>(c.user.size())};
    expected.insert(expected.end(), c.user.begin(), c.user.end());
    expected.push_back(static_cast<std::uint8_t>(c.password.size()));
    expected.insert(expected.end(), c.password.begin(), c.password.end());
    ASSERT_GE(auth.size(), expected.size());
    // Only the prefix is compared, since more bytes may follow it.
    EXPECT_EQ(Bytes(auth.begin(), auth.begin() + expected.size()), expected);
  }
}

TEST(MeterLinkSocks, ProxyThatCannotBeUsedIsLoggedWithoutThePassword) {
  const std::string password = qv_test::secret_canary("SOCKS_PASSWORD") + "s:e@c/r#e%t";
  const int closed_port = qv_test::refused_port();
  const struct {
    const char* name;
    std::string socks_host, socks_port;
    std::string kind, line;
    bool whole_line;  // else only the start is fixed (the rest is curl's wording)
  } cases[] = {
      {"unreachable proxy", "127.0.0.1", std::to_string(closed_port), "ProxyConnectionError",
       "INFO socks proxy connection failure [", false},
      {"port not a number", "127.0.0.1", "abc", "ValueError",
       "ERROR catch all exception in _open_socket: [class=ValueError] [invalid proxy port: 'abc'] ", true},
      {"host curl cannot parse", "bad host", "1080", "ProxyConnectionError", "INFO socks proxy connection failure [",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_fresh_process({{"SOCKS_HOST", c.socks_host}, {"SOCKS_PORT", c.socks_port}, {"SOCKS_USERNAME", "user"},
                      {"SOCKS_PASSWORD", password}},
                     [&] {
                       MeterLink link("127.0.0.1", 9);
                       util::LogCapture capture;
                       const int before = open_descriptors();
                       std::exception_ptr failure;
                       try {
                         link._open_socket(1);
                       } catch (const std::exception& error) {
                         EXPECT_EQ(util::error_kind(error), c.kind);
                         failure = std::current_exception();
                       }
                       ASSERT_TRUE(failure);
                       // The failed open leaves no descriptor behind.
                       EXPECT_EQ(open_descriptors(), before);
                       std::vector<std::string> got = lines(capture);
                       // The ValueError case logs two lines; the other cases log three.
                       ASSERT_EQ(got.size(), c.kind == "ValueError" ? 2u : 3u);
                       if (c.whole_line) EXPECT_EQ(got.back(), c.line);
                       else EXPECT_THAT(got.back(), StartsWith(c.line));
                       // A fully fixed line ends in a space; curl's wording ends in "]".
                       EXPECT_EQ(got.back().back(), c.whole_line ? ' ' : ']');
                       expect_secret_absent(capture, failure, password);
                     });
  }
}

TEST(MeterLinkSocks, SilentProxyIsGivenTenSecondsWhateverTheSocketTimeout) {
  // The proxy accepts but never answers.
  ScriptedPeer proxy({[](Connection& client) { client.wait_for_close(); }});
  in_fresh_process(socks_env(proxy.port(), "user", "pass", "60"), [&] {
    MeterLink link("127.0.0.1", 9);
    util::LogCapture capture;
    const int before = open_descriptors();
    auto start = std::chrono::steady_clock::now();
    // A ProxyTimeoutError is expected after about ten seconds, even though the socket timeout is
    // 60.
    EXPECT_THROW(link._open_socket(1), ProxyTimeoutError);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(open_descriptors(), before);
    // 9.5 to 20 seconds leaves room for scheduling on either side of ten.
    EXPECT_GE(waited, 9500ms);
    EXPECT_LT(waited, 20s);
    EXPECT_EQ(lines(capture), (std::vector<std::string>{"DEBUG use socks", "DEBUG proxy.connect()",
                                                        "DEBUG timeout connecting to meter by proxy"}));
  });
}

}  // namespace
