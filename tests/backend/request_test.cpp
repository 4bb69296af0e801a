// Requests to the report host and elsewhere, against local servers on 127.0.0.1 only.
#include "backend/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/random.h"
#include "base/sync.h"
#include "buildinfo/buildinfo.h"
#include "httpx/client.h"

namespace velkaro::backend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A cpp-httplib server on 127.0.0.1 with a few routes, stopped and joined by the destructor.
class LocalServer {
 public:
  // It accepts a plain or an SSL server, so the same routes serve both the http and the https
  // tests.
  explicit LocalServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    auto& s = *server_;
    s.Get("/agent", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The handler runs on a server thread while the test reads the value through Agent(), hence
      // the mutex.
      agent_ = req.get_header_value("User-Agent");
      res.set_content("ok", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      std::string body;
      // The body is 10000 bytes cycling a..z, so any prefix is predictable. For example, the first
      // 30 bytes are the alphabet followed by "abcd".
      for (int i = 0; i < 10000; ++i) body += static_cast<char>('a' + i % 26);
      res.set_content(body, "application/octet-stream");
    });
    // An answer that would go on for 64 MiB.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            // 64u << 20 is 67108864 bytes. stopping_ ends the stream early so that shutdown need
            // not wait for it. Returning sink.write's result ends the provider once the client
            // stops reading.
            if (stopping_ || sent >= (64u << 20)) {
              sink.done();
              return true;
            }
            std::string chunk(4096, 'z');
            sent += chunk.size();
            return sink.write(chunk.data(), chunk.size());
          });
    });
    // One byte every 20 ms: every single read is quick, the whole answer is not.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
            if (stopping_ || sent >= 500) {
              sink.done();
              return true;
            }
            // 500 bytes at 20 ms each take about 10 s, far beyond the 300 ms limit in the timeout
            // test.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++sent;
            return sink.write("x", 1);
          });
    });
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    // The reply joins X-Test, Content-Type and the body with '|', so a single reply shows exactly
    // what arrived.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + "|" + req.get_header_value("Content-Type") +
                          "|" + req.body,
                      "text/plain");
    });
    // The system picks a free port. port_ must be above 0 for Ready() to report true.
    port_ = s.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), so it runs on a spawned task that the destructor
    // waits for.
    tasks_.Spawn([this] { server_->listen_after_bind(); });
    // This waits at most 500 × 10 ms = 5 s for the listen loop to start. Tests check the result
    // through Ready().
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LocalServer() {
    // stopping_ is set before stop() so that any provider still streaming finishes at its next
    // call.
    stopping_ = true;
    server_->stop();
    tasks_.Wait();
  }

  bool Ready() const { return port_ > 0 && server_->is_running(); }
  std::string URL(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Agent() {
    std::lock_guard lock(mu_);
    return agent_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  // It is atomic because provider threads read it while the destructor writes it.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string agent_;
  TaskGroup tasks_;
};

// Each test gets a fresh server. TearDown resets the current role because SetCurrentRole's setting
// would otherwise carry into later tests.
class RequestTest : public ::testing::Test {
 protected:
  // The server member is constructed before SetUp runs, so SetUp only has to check that it is
  // ready.
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }
  void TearDown() override { SetCurrentRole(""); }
  std::string URL(const std::string& path) { return server_.URL("http", path); }

  LocalServer server_{std::make_unique<httplib::Server>()};
};

// The program's User-Agent is added only for an https URL on exactly the report host with a path.
// The bare host, a longer host name, an explicit port, plain http and other hosts all get none. An
// empty role shows as "-".
TEST(NewRequest, UserAgentOnlyForTheReportHost) {
  std::string base = ReportURL("");
  ASSERT_THAT(base, StartsWith("https://"));
  std::string host = base.substr(8);
  std::string version(buildinfo::kVersion);
  struct Case {
    std::string role;
    std::string url;
    std::string agent;
  };
  const Case cases[] = {
      {"diag", "https://" + host + "/latest.json", "Velkaro/" + version + " (diag; linux)"},
      {"car", "https://" + host + "/api/session", "Velkaro/" + version + " (car; linux)"},
      {"", "https://" + host + "/", "Velkaro/" + version + " (-; linux)"},
      {"diag", "https://" + host, ""},
      {"diag", "https://" + host + ".other.example/latest.json", ""},
      {"diag", "https://" + host + ":8443/latest.json", ""},
      {"diag", "http://" + host + "/latest.json", ""},
      {"diag", "https://127.0.0.1/latest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SetCurrentRole(c.role);
    auto req = NewRequest("POST", c.url, "{}");
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->Header("user-agent"), c.agent);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->body, "{}");
  }
  // ReportURL appends the given path to the same base it returns for "".
  SetCurrentRole("");
  EXPECT_EQ(ReportURL("/latest.json"), base + "/latest.json");
  auto get = GetRequest(ReportURL("/changelog.json"));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->method, "GET");
  // GetRequest builds a GET with an empty body.
  EXPECT_TRUE(get->body.empty());
}

// Each of these is refused: a scheme other than http/https, an empty host, a blank or CR/LF in the
// URL, user info, port 0 or above 65535, an unclosed IPv6 bracket, and text with no scheme.
TEST(NewRequest, RefusesURLsItCannotRequest) {
  for (const char* url : {"ftp://example.org/", "https://", "http:///x", "http://a b/",
                          "http://host/\r\nX-Evil: 1", "http://user@host/", "http://host:0/",
                          "http://host:65536/", "http://[::1/", "example.org/x"}) {
    EXPECT_FALSE(NewRequest("GET", url).has_value()) << url;
  }
}

// An https URL without a port gets 443. IPv6 hosts lose their brackets, the fragment is dropped
// while the query stays, and an empty path becomes "/" ahead of any query.
TEST(ParseURL, Parts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://relay.example/latest.json", "https", "relay.example", 443, "/latest.json"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/"},
      {"http://[::1]:81/a?b=c#frag", "http", "::1", 81, "/a?b=c"},
      {"https://h?x=1", "https", "h", 443, "/?x=1"},
  };
  for (const auto& c : cases) {
    auto u = httpx::ParseURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// The role is set, but the local server is not the report host, so the program's agent string must
// not appear.
TEST_F(RequestTest, OtherHostsGetNoAgentOfOurs) {
  SetCurrentRole("diag");
  auto body = Get(URL("/agent"), 100);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "ok");
  EXPECT_THAT(server_.Agent(), ::testing::Not(HasSubstr("Velkaro")));
}

// Get stops reading at the limit and returns what it has read as success. A limit above the body
// size returns the whole 10000 bytes, and /endless returns after the limit without the full 64
// MiB.
TEST_F(RequestTest, BodyIsCutAtTheLimitWithoutError) {
  struct Case {
    const char* path;
    std::size_t limit;
    std::size_t want;
  };
  for (const Case& c :
       {Case{"/big", 1000, 1000}, Case{"/big", 10000, 10000}, Case{"/big", 20000, 10000},
        Case{"/endless", 65536, 65536}, Case{"/endless", 5000, 5000}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    auto body = Get(URL(c.path), c.limit);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(body->size(), c.want);
  }
  // 30 bytes are the 26 letters plus "abcd".
  auto body = Get(URL("/big"), 30);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "abcdefghijklmnopqrstuvwxyzabcd");
}

// The unrouted path gives 404. Both failures carry the message "HTTP <status>".
TEST_F(RequestTest, OtherStatusesAreErrors) {
  auto missing = Get(URL("/missing"), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "HTTP 404");
  auto teapot = Get(URL("/teapot"), 100);
  ASSERT_FALSE(teapot.has_value());
  EXPECT_EQ(teapot.error().Message(), "HTTP 418");
}

// Each byte of /trickle arrives within 20 ms, so only a limit on the whole request can end it. At
// 300 ms the request fails with ErrTimeout.
TEST_F(RequestTest, TheTimeLimitCoversTheWholeRequest) {
  GetOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto body = Get(URL("/trickle"), 1 << 20, options);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(Is(body.error(), ErrTimeout)) << body.error().Message();
}

TEST_F(RequestTest, HeadersAndBodyReachTheServer) {
  auto req = NewRequest("POST", URL("/echo"), "{\"a\":1}");
  ASSERT_TRUE(req.has_value());
  req->SetHeader("Content-Type", "application/json");
  req->SetHeader("X-Test", "first");
  // Header names match regardless of case: setting "x-test" replaces "X-Test", so the server sees
  // "second".
  req->SetHeader("x-test", "second");
  auto res = httpx::Do(*req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "second|application/json|{\"a\":1}");

  // A value containing CR LF makes Do fail instead of sending a header split in two.
  req->SetHeader("X-Test", "a\r\nX-Evil: 1");
  EXPECT_FALSE(httpx::Do(*req).has_value());
}

// ---- HTTPS ----

struct KeyFree {
  // These deleters let unique_ptr free OpenSSL objects with their own free functions.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed certificate for `san` ("IP:127.0.0.1", "DNS:other.example") and its key, as
// PEM files in a scratch folder.
class TestCert {
 public:
  // A random number in the folder name keeps concurrent test runs from sharing files.
  explicit TestCert(const std::string& san) {
    dir_ = std::filesystem::temp_directory_path() /
           ("velkaro-request-test-" + std::to_string(RandomUint64()));
    std::filesystem::create_directories(dir_);
    // The key is an EC P-256 key, used both as the certificate's public key and to sign it.
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    // Value 2 means X.509 version 3, which is needed for the extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The certificate is valid from an hour ago to an hour ahead, so small clock differences do
    // not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("velkaro test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate acts as both issuer and subject when the extensions are built, matching the
    // self-signed issuer name set above.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The subject alternative name decides which host names match. CA:TRUE lets the same
    // certificate serve as the trust anchor given through ca_file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The certificate is signed with its own key, which makes it self-signed.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::FILE* f = std::fopen(cert_path().c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(key_path().c_str(), "w");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  // The error_code overload keeps a failed cleanup from throwing in the destructor.
  ~TestCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string cert_path() const { return (dir_ / "cert.pem").string(); }
  std::string key_path() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

// Without ca_file, the system store does not know this certificate and verification fails. With
// it, the request succeeds and the 100-byte limit still applies.
TEST(HTTPS, ServerCertificateIsVerified) {
  TestCert cert("IP:127.0.0.1");
  LocalServer server(
      std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str()));
  ASSERT_TRUE(server.Ready());
  std::string url = server.URL("https", "/big");

  // Unknown to the system's store.
  auto untrusted = Get(url, 100);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("verif"));

  GetOptions trusting;
  trusting.ca_file = cert.cert_path();
  auto trusted = Get(url, 100, trusting);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  EXPECT_EQ(trusted->size(), 100u);
}

TEST(HTTPS, CertificateForAnotherNameIsRefused) {
  TestCert cert("DNS:other.example");
  LocalServer server(
      std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str()));
  ASSERT_TRUE(server.Ready());
  GetOptions trusting;
  trusting.ca_file = cert.cert_path();
  auto body = Get(server.URL("https", "/big"), 100, trusting);
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().Message(), HasSubstr("verif"));
}

}  // namespace
}  // namespace velkaro::backend
