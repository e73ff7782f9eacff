/*
 * Brings up a throwaway database service for tests: a PostgreSQL server running on a copy of a
 * template cluster, the REST server in front of it, and an nginx gateway that checks the anon key
 * and serves both plain HTTP and HTTPS. The constructor makes TLS files and signed keys, copies
 * the template, picks ports, writes both config files and starts the three servers. If the REST
 * server and gateway fail to start, it retries them with fresh ports, up to three tries. State
 * owns the temporary folder, the process ids, and the derived URLs and keys, and every SQL call
 * goes through psql over the stack's own socket folder. The gateway's access log is what
 * requests() reads back, and the qv_hooks schema lets a test arm a change that runs at a chosen
 * request.
 */
#include "support/database/database_stack.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace qv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Folder holding the PostgreSQL programs; postgres, initdb and psql are all run from here.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
// The socket folder is the stack's own, so the usual port number is free to use.
constexpr const char* kPgPort = "5432";
// The readiness probe's request, which no test makes; left out of requests().
constexpr const char* kProbePath = "/rest/v1/";

// Who the database server runs as: PostgreSQL refuses to run as root.
struct Account {
  uid_t uid;
  gid_t gid;
  // True only when the tests run as root; then spawn drops to uid and gid, and own() chowns files,
  // while otherwise both leave ownership as it is.
  bool switch_user;
};

// Outside root the server runs as the current user; as root it takes the postgres account and
// throws when there is none.
Account server_account() {
  if (::geteuid() != 0) return {::getuid(), ::getgid(), false};
  const passwd* entry = ::getpwnam("postgres");
  if (entry == nullptr) throw std::runtime_error("database stack: no postgres user to run PostgreSQL as");
  return {entry->pw_uid, entry->pw_gid, true};
}

// Starts a program with its output appended to a log file. It dies with the
// test process, so a crashed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const std::optional<Account>& account) {
  // execv wants a null-terminated array of non-const pointers; the strings in args outlive the
  // call, since the child only reads them up to exec.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent already died before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("database stack: fork failed");
  if (pid > 0) return pid;
  // Only the child runs from here. Any failure leaves through _exit so the copy runs no
  // destructors of the parent's objects. The dup2 copies drop O_CLOEXEC, so 0, 1 and 2 survive
  // exec.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // Groups go first, then gid, then uid: once setuid has run, the process may no longer change its
  // groups.
  if (account && account->switch_user &&
      (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
    ::_exit(126);
  }
  // Set after the user switch, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl would never send the signal, so a child already handed to
  // another parent exits instead of leaving a server behind.
  if (::getppid() != parent) ::_exit(126);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Exit status of a finished child, or none when it is still running after the wait.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A child killed by a signal reports 128 plus its number, as shells do; SIGKILL, for
      // example, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Polls every 20 ms; a limit of 0 ms checks once without sleeping, which is how callers ask
    // whether a child has already exited.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Sends the given signal, escalates to SIGKILL after 15 s, then sets pid to -1 so later calls
// return at once; a pid of 0 or below is treated as nothing to stop.
void terminate(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  if (!wait_for(pid, 15s)) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 5s);
  }
  pid = -1;
}

// The last 2000 characters of a log, enough to show why a server failed without flooding the
// exception message.
std::string tail(const fs::path& log) {
  const std::string text = read_file(log);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A loopback port nothing listens on, taken below the range the kernel hands
// out to outgoing connections (32768 and up): the many client connections of
// tests running alongside can then never take it between this check and the
// server's own bind.
int free_port() {
  // Seeded once per process and shared by every call.
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each try binds a fresh socket to a random port and closes it at once, so success only means
    // the port was free at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failing socket() ends the tries and falls through to the throw.
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(ports(random)));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
  throw std::runtime_error("database stack: no free loopback port");
}

std::string base64url(std::string_view data) {
  // EVP_EncodeBlock writes padded base64 plus a closing NUL: 4 characters per started 3-byte
  // group, plus one; 5 bytes, for example, need 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size =
      ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // The returned size leaves out the NUL. The padding is then stripped, and + and / become - and
  // _, giving the URL-safe form tokens use.
  out.resize(static_cast<std::size_t>(size));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// An HS256 token for a database role, as the hosted service hands out.
std::string signed_token(std::string_view role, const std::string& secret) {
  // header.payload, each part base64url-encoded; role is placed into the JSON as given, with no
  // escaping.
  const std::string signing_input =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      base64url(std::string(R"({"iss":"qv-test-stack","role":")") + std::string(role) + "\"}");
  // mac receives the HMAC-SHA256 of the signing input; for SHA-256, mac_size comes back as 32.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  ::HMAC(::EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_size);
  // The signature, base64url-encoded, is the token's third part.
  return signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
}

std::string random_secret() {
  std::random_device device;
  std::string secret;
  // 48 hex digits from random_device; the same text signs anon_key and role_key and goes into the
  // REST config as its jwt-secret, so the server accepts both tokens.
  for (int i = 0; i < 48; ++i) secret += "0123456789abcdef"[device() % 16];
  return secret;
}

// Sends a GET to url with the given headers and returns the HTTP status, or 0 when the transfer
// fails or takes over 5 s; the write callback below swallows the body.
long http_status(const std::string& url, const std::vector<std::string>& header_lines) {
  CURL* curl = ::curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : header_lines) headers = ::curl_slist_append(headers, line.c_str());
  ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  ::curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  ::curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  ::curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  long status = 0;
  if (::curl_easy_perform(curl) == CURLE_OK) ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  ::curl_slist_free_all(headers);
  ::curl_easy_cleanup(curl);
  return status;
}

// The gateway's certificate for 127.0.0.1 and localhost, signed by a CA of
// its own, both made with openssl. P-256 keys: quick to make.
void make_tls_files(const fs::path& folder) {
  // Without -CA the request makes a self-signed certificate; with -CA and -CAkey in extra, openssl
  // signs it with that CA. -nodes leaves the keys unencrypted so nginx can load them.
  const auto make = [&](const std::string& name, const std::vector<std::string>& extra) {
    ProgramRun run;
    run.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-keyout", (folder / (name + ".key")).string(),
                "-out", (folder / (name + ".pem")).string()};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    // openssl runs with the test's own environment, unlike the servers below.
    run.env = current_env();
    const ChildResult result = run_program(run);
    if (result.status != 0) throw std::runtime_error("database stack: openssl failed to make " + name + ": " + result.err);
  };
  // The CA must exist first, since the gateway's certificate is signed with its files.
  make("gateway_ca", {"-subj", "/CN=qv test database CA"});
  make("gateway", {"-CA", (folder / "gateway_ca.pem").string(), "-CAkey", (folder / "gateway_ca.key").string(),
                   "-subj", "/CN=127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost"});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Failure shows in the stream state only after writing, hence the check afterwards.
  if (!out) throw std::runtime_error("database stack: cannot write " + path.string());
}

// Hands a path to the server account when running as root; otherwise the files already belong to
// the user who runs the server.
void own(const fs::path& path, const Account& account) {
  if (account.switch_user && ::chown(path.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("database stack: cannot hand " + path.string() + " to postgres");
  }
}

// One PostgreSQL server on a data folder, reached through its own socket
// folder (no TCP port).
struct Postgres {
  Account account;
  fs::path data, sockets, log;
  // -1 while no server runs; start sets it and stop resets it through terminate.
  pid_t pid = -1;

  // Runs psql as superuser postgres over the socket folder: -X skips any psqlrc, -At prints bare
  // unaligned rows, and ON_ERROR_STOP makes a failing statement end with a non-zero status.
  ChildResult psql(const std::vector<std::string>& extra) const {
    ProgramRun run;
    run.args = {std::string(kPgBin) + "/psql",
                "-X",
                "-q",
                "-At",
                "-v",
                "ON_ERROR_STOP=1",
                "-h",
                sockets.string(),
                "-p",
                kPgPort,
                "-U",
                "postgres",
                "-d",
                "postgres"};
    run.args.insert(run.args.end(), extra.begin(), extra.end());
    run.env = {{"PGCONNECT_TIMEOUT", "5"}, {"LC_ALL", "C"}};
    run.timeout_seconds = 60;
    return run_program(run);
  }

  void start() {
    // An empty listen_addresses means no TCP at all, only the socket; fsync, synchronous commit
    // and full-page writes are off, trading crash safety for speed.
    pid = spawn({std::string(kPgBin) + "/postgres", "-D", data.string(), "-k", sockets.string(), "-p", kPgPort, "-c",
                 "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                 "-c", "shared_buffers=16MB", "-c", "max_connections=40"},
                log, account);
    // Ready once select 1 works; gives up after 60 s, or as soon as the server process has exited,
    // and throws with the log's tail.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (psql({"-c", "select 1"}).status == 0) return;
      if (wait_for(pid, 0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("database stack: PostgreSQL did not start:\n" + tail(log));
  }

  // SIGINT shuts down cleanly; SIGQUIT at once, with recovery at the next start.
  void stop(int signal) { terminate(pid, signal); }
};

void make_folder(const fs::path& path, fs::perms perms, const Account& account) {
  fs::create_directories(path);
  fs::permissions(path, perms);
  own(path, account);
}

// Pairs a gateway variant with the path prefix it is served under and the extra nginx lines for
// its location block.
struct GatewayForm {
  DatabaseStack::Gateway gateway;
  const char* prefix;      // of the service URL's path
  const char* directives;  // nginx's, for the REST server's location
};
// Gateways as some hosting set-ups have them: one drops the client's Prefer
// header (so the REST server counts nothing and says "*"), one keeps the
// Content-Range header from the client, one filters queries and answers
// those it keeps back (any with a logic tree) with 204 and no body.
constexpr std::array kGatewayForms{
    GatewayForm{DatabaseStack::Gateway::Plain, "", ""},
    GatewayForm{DatabaseStack::Gateway::DropsPrefer, "/drops-prefer", "      proxy_set_header Prefer \"\";\n"},
    GatewayForm{DatabaseStack::Gateway::HidesContentRange, "/hides-content-range",
                "      proxy_hide_header Content-Range;\n"},
    GatewayForm{DatabaseStack::Gateway::NoContentForTrees, "/no-content-for-trees",
                "      if ($arg_and) {\n        return 204;\n      }\n"},
};

// FNV-1a: a stable name for the template of one schema.
std::string fingerprint(std::string_view text) {
  // FNV-1a's 64-bit offset basis and prime: each byte is xored in, then multiplied, wrapping at
  // 2^64.
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  char hex[17];
  // Always 16 lowercase hex digits, zero-padded, plus the NUL the 17-byte buffer leaves room for.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// authenticator logs in and, being noinherit, acts only with the rights of the granted role a
// request switches to; service_role bypasses row-level security.
constexpr const char* kRoles =
    "create role anon nologin; create role service_role nologin bypassrls;"
    "create role authenticator login noinherit; grant anon, service_role to authenticator;";
// Run after the schema so that "all tables" covers the tables it made; these grants give anon only
// schema usage.
constexpr const char* kGrants =
    "grant usage on schema public to anon, service_role;"
    "grant select, insert, update, delete on all tables in schema public to service_role;"
    "grant usage, select on all sequences in schema public to service_role;";
// Another writer for the tests, outside the REST server's schema: the REST
// server calls qv_hooks.pre_request before it serves each request; a change
// armed for a table runs when its turn comes, committed over a connection
// of its own (the request's transaction may be read-only) before the request
// reads the table.
constexpr const char* kHooks = R"sql(
create schema qv_hooks;
create extension dblink schema qv_hooks;
create table qv_hooks.armed (path text primary key, statements text not null, conninfo text not null,
                             turn int not null, seen int not null default 0);
create procedure qv_hooks.count_request(request_path text) language plpgsql as $$
declare
  hook qv_hooks.armed;
begin
  update qv_hooks.armed set seen = seen + 1 where path = request_path returning * into hook;
  if hook.seen = hook.turn then
    execute hook.statements;
    delete from qv_hooks.armed where path = request_path;
  end if;
end $$;
create function qv_hooks.pre_request() returns void language plpgsql security definer
set search_path = qv_hooks, pg_catalog as $$
declare
  hook qv_hooks.armed;
begin
  select * into hook from qv_hooks.armed where path = current_setting('request.path', true);
  if found then
    perform qv_hooks.dblink_exec(hook.conninfo, format('call qv_hooks.count_request(%L)', hook.path));
  end if;
end $$;
grant usage on schema qv_hooks to anon, service_role;
)sql";

// A cluster with the roles and the schema loaded, made once per build and
// schema and copied by every stack: creating a cluster costs seconds, copying
// one a fraction of that.
fs::path template_cluster(const Account& account) {
  const std::string schema = read_file(QV_DATABASE_SCHEMA);
  const fs::path root = QV_DATABASE_TEMPLATES;
  fs::create_directories(root);
  // The name hashes the roles, schema, grants and hooks together, so any change to that text makes
  // a new template folder.
  const fs::path ready = root / ("cluster-" + fingerprint(std::string(kRoles) + schema + kGrants + kHooks));
  // An exclusive flock on root/.lock serialises test processes: one builds a given template while
  // the others wait, then find it ready.
  const int lock = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("database stack: cannot lock " + root.string());
  // Closing the descriptor releases the lock on every return and every throw.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Checked under the lock; a finished template only appears through the rename below.
  if (fs::exists(ready)) return ready;

  // Built in the temporary folder, which the postgres user can always reach.
  const TempDir folder;
  const fs::path& work = folder.path();
  // Others may pass through but not list, so the postgres account can reach the data and socket
  // folders inside.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Postgres server{account, work / "data", work / "sockets", work / "postgres.log"};
  make_folder(server.data, fs::perms::owner_all, account);
  make_folder(server.sockets, fs::perms::owner_all, account);
  // Trust auth lets psql connect over the socket as postgres with no password; --no-sync skips
  // flushing the new cluster to disk.
  const pid_t initdb = spawn({std::string(kPgBin) + "/initdb", "-D", server.data.string(), "-U", "postgres",
                              "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"},
                             work / "initdb.log", account);
  // A timeout yields nullopt, which also compares unequal to 0, so a hung initdb fails like a
  // failed one.
  if (wait_for(initdb, 120s) != 0)
    throw std::runtime_error("database stack: initdb failed:\n" + tail(work / "initdb.log"));
  server.start();
  // Order matters: roles before the schema that may name them, grants once the tables exist, hooks
  // last.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-c", kRoles}, {"-f", QV_DATABASE_SCHEMA}, {"-c", kGrants}, {"-c", kHooks}}) {
    const ChildResult result = server.psql(args);
    if (result.status != 0) {
      // The half-built cluster is thrown away, so it stops at once without a clean shutdown.
      server.stop(SIGQUIT);
      throw std::runtime_error("database stack: loading the schema failed:\n" + result.err);
    }
  }
  // Clean shutdown, so copies of these files need no recovery when a stack starts on them.
  server.stop(SIGINT);
  // Copied under a .partial name and then renamed, so an interrupted copy never looks like a ready
  // template; a leftover .partial is removed first.
  const fs::path partial = ready.string() + ".partial";
  fs::remove_all(partial);
  fs::copy(server.data, partial, fs::copy_options::recursive);
  fs::rename(partial, ready);
  return ready;
}

// PostgreSQL wants its data folder closed to all but its owner; as root, every entry is also
// chowned to the server account.
void copy_cluster(const fs::path& from, const fs::path& to, const Account& account) {
  fs::copy(from, to, fs::copy_options::recursive);
  fs::permissions(to, fs::perms::owner_all);
  own(to, account);
  for (const auto& entry : fs::recursive_directory_iterator(to)) own(entry.path(), account);
}

}  // namespace

// Members initialise in declaration order, so folder and account are set before postgres is built
// from them.
struct DatabaseStack::State {
  TempDir folder;
  Account account = server_account();
  // The process that built the stack; only it stops the servers on destruction.
  pid_t owner = ::getpid();
  Postgres postgres{account, folder.path() / "data", folder.path() / "sockets", folder.path() / "postgres.log"};
  int rest_port = 0;
  int gateway_port = 0;
  int https_port = 0;
  // When set, written into the REST config as db-max-rows, capping the rows each answer carries.
  std::optional<int> max_rows;
  std::string secret = random_secret();
  std::string url, https_url, ca_file, anon_key, role_key;
  // -1 while not running, like Postgres::pid.
  pid_t postgrest = -1, nginx = -1;

  fs::path log(const char* name) const { return folder.path() / (std::string(name) + ".log"); }
  // nginx's access log, in the "requests" format set in nginx.conf.
  fs::path requests_log() const { return folder.path() / "requests.log"; }

  // The gateway logs a request just after answering it: wait until its log
  // has stopped growing.
  void settle_requests_log() const {
    // Without a running gateway nothing writes the log.
    if (nginx <= 0) return;
    std::uintmax_t size = fs::file_size(requests_log());
    // Checks every 50 ms and stops after two unchanged checks in a row, or after 40 rounds (about
    // 2 s), whichever comes first.
    for (int quiet = 0, round = 0; quiet < 2 && round < 40; ++round) {
      std::this_thread::sleep_for(50ms);
      const std::uintmax_t now = fs::file_size(requests_log());
      quiet = now == size ? quiet + 1 : 0;
      size = now;
    }
  }

  // The stack folder gets the same pass-through rights as the template's, so the postgres account
  // can reach data and sockets.
  void init_cluster() {
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    make_folder(postgres.sockets, fs::perms::owner_all, account);
    copy_cluster(template_cluster(account), postgres.data, account);
  }

  // Both files are rebuilt from the current ports, secret, keys and max_rows; callers rewrite them
  // whenever those change, before starting the servers that read them.
  void write_configs() const {
    write_text(folder.path() / "postgrest.conf",
               "db-uri = \"host=" + postgres.sockets.string() + " port=" + kPgPort +
                   " dbname=postgres user=authenticator\"\n" + "db-schemas = \"public\"\n" +
                   "db-anon-role = \"anon\"\n" + "db-pool = 16\n" + "jwt-secret = \"" + secret + "\"\n" +
                   "db-pre-request = \"qv_hooks.pre_request\"\n" +
                   "server-host = \"127.0.0.1\"\n" + "server-port = " + std::to_string(rest_port) + "\n" +
                   "log-level = \"error\"\n" +
                   (max_rows ? "db-max-rows = " + std::to_string(*max_rows) + "\n" : std::string()));
    // Every nginx temp path points below here, so nginx writes its temp files inside the stack's
    // folder.
    const std::string temp = (folder.path() / "nginx-temp").string();
    fs::create_directories(temp);
    // The hosted gateway turns away any request that lacks the project's anon
    // key before the REST server sees it.
    write_text(folder.path() / "nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               "pid " +
                   (folder.path() / "nginx.pid").string() +
                   ";\n"
                   "error_log " +
                   log("nginx").string() +
                   " warn;\n"
                   "events { worker_connections 1024; }\n"
                   "http {\n"
                   "  default_type application/json;\n"
                   "  client_body_buffer_size 1m;\n"
                   "  log_format requests escape=none '$msec $connection $scheme $request_method $request_uri "
                   "$request_body';\n"
                   "  access_log " +
                   requests_log().string() +
                   " requests;\n"
                   "  client_body_temp_path " +
                   temp + "/body;\n  proxy_temp_path " + temp +
                   "/proxy;\n"
                   "  fastcgi_temp_path " +
                   temp + "/fastcgi;\n  uwsgi_temp_path " + temp +
                   "/uwsgi;\n"
                   "  scgi_temp_path " +
                   temp +
                   "/scgi;\n"
                   // A hosted gateway keeps a client's connection for many
                   // requests; nginx's own limit (1000) would have long runs
                   // reconnect.
                   "  keepalive_requests 1000000;\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" +
                   std::to_string(gateway_port) +
                   ";\n"
                   "    listen 127.0.0.1:" +
                   std::to_string(https_port) +
                   " ssl;\n"
                   "    ssl_certificate " +
                   (folder.path() / "gateway.pem").string() +
                   ";\n"
                   "    ssl_certificate_key " +
                   (folder.path() / "gateway.key").string() + ";\n" + locations() +
                   "  }\n"
                   "}\n");
  }

  // The gateway's ways of passing requests on, each under its own prefix.
  std::string locations() const {
    std::string text;
    for (const GatewayForm& form : kGatewayForms) {
      // One location per form. Each answers 401 when the apikey header differs from anon_key.
      // proxy_pass with a trailing / then swaps the matched prefix for /, so
      // /drops-prefer/rest/v1/escos reaches the REST server as /escos.
      text += "    location " + std::string(form.prefix) +
              "/rest/v1/ {\n"
              "      if ($http_apikey != \"" +
              anon_key +
              "\") {\n"
              "        return 401 '{\"message\":\"Invalid API key\"}';\n"
              "      }\n" +
              form.directives + "      proxy_pass http://127.0.0.1:" + std::to_string(rest_port) +
              "/;\n"
              "    }\n";
    }
    // Pasted into the server block of nginx.conf.
    return text;
  }

  void choose_ports() {
    // Ports chosen one by one; a clash with another process makes a start fail, which the
    // constructor's retry covers.
    rest_port = free_port();
    gateway_port = free_port();
    https_port = free_port();
    url = "http://127.0.0.1:" + std::to_string(gateway_port);
    https_url = "https://127.0.0.1:" + std::to_string(https_port);
  }

  void start_rest() {
    // The REST server runs as the current user even under root; only PostgreSQL switches accounts.
    postgrest = spawn({QV_POSTGREST, (folder.path() / "postgrest.conf").string()}, log("postgrest"), std::nullopt);
  }

  void start_rest_and_gateway() {
    start_rest();
    // -p makes the stack folder nginx's prefix, and -e sends its early error output to the same
    // log.
    nginx = spawn({"/usr/sbin/nginx", "-p", folder.path().string(), "-c", (folder.path() / "nginx.conf").string(), "-e",
                   log("nginx").string()},
                  log("nginx"), std::nullopt);
    // Returns only when the whole chain answers; otherwise it throws.
    wait_until_ready();
  }

  void wait_until_ready() {
    // The probe goes through the gateway with both keys, so a 200 means nginx, the REST server and
    // PostgreSQL all answer.
    const std::vector<std::string> headers{"apikey: " + anon_key, "Authorization: Bearer " + role_key};
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (http_status(url + kProbePath, headers) == 200) return;
      // Stops waiting as soon as either process has exited.
      if (wait_for(postgrest, 0ms) || wait_for(nginx, 0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("database stack: the REST service did not start:\n" + tail(log("postgrest")) +
                             tail(log("nginx")));
  }

  // The REST server and the gateway keep nothing worth a clean shutdown.
  void stop_all(int postgres_signal) {
    // The gateway goes first, then the REST server, and the database last.
    terminate(nginx, SIGKILL);
    terminate(postgrest, SIGKILL);
    postgres.stop(postgres_signal);
  }
};

// Order matters: the keys need the secret, the configs need keys and ports, and PostgreSQL must be
// up before the REST server connects to it.
DatabaseStack::DatabaseStack() : state_(std::make_unique<State>()) {
  State& s = *state_;
  make_tls_files(s.folder.path());
  s.ca_file = (s.folder.path() / "gateway_ca.pem").string();
  s.anon_key = signed_token("anon", s.secret);
  s.role_key = signed_token("service_role", s.secret);
  // Working keys, so never shown in any output.
  register_secret("SUPABASE_ANON_KEY", s.anon_key);
  register_secret("DRAVIN_ROLE_KEY", s.role_key);
  register_secret("the database's signing secret", s.secret);
  s.init_cluster();
  s.choose_ports();
  s.write_configs();
  // Started once; it uses only its socket folder, so retries with new ports leave it running.
  s.postgres.start();
  // A port that a test running alongside took after all fails a server's
  // start: another try with other ports, before any address is handed out.
  for (int attempt = 1;; ++attempt) {
    try {
      s.start_rest_and_gateway();
      return;
    } catch (...) {
      terminate(s.nginx, SIGKILL);
      terminate(s.postgrest, SIGKILL);
      if (attempt == 3) {
        s.postgres.stop(SIGQUIT);
        throw;
      }
    }
    // Fresh ports, and configs naming them, for the next try.
    s.choose_ports();
    s.write_configs();
  }
}

DatabaseStack::~DatabaseStack() {
  // A forked child that exits runs this too; the servers are not its own.
  if (::getpid() == state_->owner) state_->stop_all(SIGQUIT);
}

const std::string& DatabaseStack::url() const { return state_->url; }

// The base URL plus the form's prefix; Plain's prefix is empty, so url(Gateway::Plain) equals
// url().
std::string DatabaseStack::url(Gateway gateway) const {
  for (const GatewayForm& form : kGatewayForms) {
    if (form.gateway == gateway) return state_->url + form.prefix;
  }
  throw std::logic_error("database stack: no such gateway");
}

// Hooks armed but not fired yet; count_request deletes a hook's row once its turn comes.
int DatabaseStack::changes_pending() const { return std::stoi(sql("select count(*) from qv_hooks.armed")); }

// Arms statements for the REST server's turn-th request on path /table; with turn 2, the first
// request reads the table untouched and the change commits just before the second reads it. The
// hook connects as postgres over the socket, which trust auth allows.
void DatabaseStack::change_at_request(std::string_view table, int turn, std::string_view statements) {
  const std::string conninfo =
      "host=" + state_->postgres.sockets.string() + " port=" + kPgPort + " dbname=postgres user=postgres";
  sql("insert into qv_hooks.armed (path, statements, conninfo, turn) values (" + sql_literal("/" + std::string(table)) +
      ", " + sql_literal(statements) + ", " + sql_literal(conninfo) + ", " + std::to_string(turn) + ")");
}
const std::string& DatabaseStack::https_url() const { return state_->https_url; }
const std::string& DatabaseStack::ca_file() const { return state_->ca_file; }
const std::string& DatabaseStack::anon_key() const { return state_->anon_key; }
const std::string& DatabaseStack::role_key() const { return state_->role_key; }

// Clean stop of all three; start() brings them back.
void DatabaseStack::stop() { state_->stop_all(SIGINT); }

// Stops one server; running() then reports false until start().
void DatabaseStack::stop(Server server) {
  switch (server) {
    case Server::Gateway:
      terminate(state_->nginx, SIGKILL);
      break;
    case Server::Rest:
      terminate(state_->postgrest, SIGKILL);
      break;
    case Server::Database:
      state_->postgres.stop(SIGINT);
      break;
  }
}

// Does nothing while all three run; otherwise it stops whatever is left and starts all of them
// anew, so PostgreSQL is never started twice.
void DatabaseStack::start() {
  if (running()) return;
  state_->stop_all(SIGINT);
  state_->postgres.start();
  state_->start_rest_and_gateway();
}

// True only while all three pids are set; terminate resets a pid to -1.
bool DatabaseStack::running() const { return state_->postgres.pid > 0 && state_->postgrest > 0 && state_->nginx > 0; }

// Returns the stack to a fresh state between tests: all servers up, no row cap, the tables and
// armed hooks emptied with sequences restarted, and an empty request log.
void DatabaseStack::reset() {
  start();
  if (state_->max_rows) set_max_rows(std::nullopt);
  // cascade also empties any table whose foreign keys point at these.
  sql("truncate escos, meter_registry, meter_shadows, meter_metrics, qv_hooks.armed restart identity cascade");
  clear_requests();
}

// Rewrites the REST config and restarts only the REST server, which reads the cap when it starts;
// if anything is down, start() brings everything up with the new config.
void DatabaseStack::set_max_rows(std::optional<int> rows) {
  State& s = *state_;
  s.max_rows = rows;
  s.write_configs();
  if (!running()) return start();
  terminate(s.postgrest, SIGKILL);
  s.start_rest();
  s.wait_until_ready();
}

// Each log line holds the time, connection, scheme, method and URI, then the body up to the end of
// the line; nginx logs "-" for no body, which becomes empty.
std::vector<DatabaseStack::Request> DatabaseStack::requests() const {
  state_->settle_requests_log();
  std::vector<Request> requests;
  std::istringstream lines(read_file(state_->requests_log()));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Request request;
    fields >> request.time >> request.connection >> request.scheme >> request.method >> request.uri;
    std::getline(fields >> std::ws, request.body);
    if (request.body == "-") request.body.clear();
    // Drops the gateway's own readiness probes: GET on the unprefixed probe path, which is what
    // wait_until_ready sends.
    if (request.method == "GET" && request.uri == kProbePath) continue;
    requests.push_back(std::move(request));
  }
  return requests;
}

// Waits for late log lines first, so they are not written after the truncation and counted in the
// next test.
void DatabaseStack::clear_requests() {
  state_->settle_requests_log();
  write_text(state_->requests_log(), "");
}

// Returns psql's bare output, trailing newline included; a failure throws with psql's error text.
std::string DatabaseStack::sql(std::string_view statements) const {
  const ChildResult result = state_->postgres.psql({"-c", std::string(statements)});
  if (result.status != 0) throw std::runtime_error("SQL failed: " + result.err);
  return result.out;
}

nlohmann::ordered_json DatabaseStack::rows(std::string_view query) const {
  // The wrapper makes PostgreSQL return all rows as one JSON array, with [] instead of null for no
  // rows; columns become keys in column order.
  return nlohmann::ordered_json::parse(sql("select coalesce(json_agg(q), '[]') from (" + std::string(query) + ") q"));
}

DatabaseStack& main_database() {
  // Built on first call and torn down at exit; extra_database builds a second stack with its own
  // folder and servers.
  static DatabaseStack stack;
  return stack;
}

DatabaseStack& extra_database() {
  static DatabaseStack stack;
  return stack;
}

// Quotes text as an SQL string literal by doubling each single quote, so it's becomes 'it''s'.
std::string sql_literal(std::string_view text) {
  std::string literal = "'";
  for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return literal + "'";
}

}  // namespace qv_test
