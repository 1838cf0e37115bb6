// TLS: certificates are always verified, host names included; a test CA
// can be trusted through the test-only hook, nothing switches checks off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "client_testutil.h"
#include "engine/client/client.h"

namespace tovik {
namespace {

using client::Client;
using client::RetryMode;

using testing::kInfo;

// A self-signed certificate for the address 127.0.0.1 only, and a TLS
// server on 127.0.0.1 that answers every request with the information.
class TlsServer {
 public:
  // Builds the key and certificate, then the TLS context, then the listening socket. The thread
  // starts last because it uses the context and the socket.
  TlsServer() {
    // The server writes through OpenSSL, which cannot ask for MSG_NOSIGNAL:
    // a client that already left must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from a minute ago until an hour from now, so a small difference between clocks does
    // not make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tovik test"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    // The alternative name is what the client's host check is compared with, and it lists the
    // address only. CA:TRUE lets the same certificate serve as the authority in the file a test
    // trusts.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // Adds a copy at the end of the list, so the extension made here is still ours to free.
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Comes after all fields and extensions are set, because the signature covers them; a later
    // change would make it invalid.
    X509_sign(cert_, key_, EVP_sha256());

    ssl_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and the key, so the destructor still
    // frees this class's own.
    SSL_CTX_use_certificate(ssl_, cert_);
    SSL_CTX_use_PrivateKey(ssl_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsServer() {
    // Set before the shutdown, which makes a blocked accept return. The thread is joined before
    // the socket is closed and the TLS objects it uses are freed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ssl_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  int port() const { return port_; }
  // Counts only requests that were read up to the blank line and answered; a connection whose
  // handshake failed leaves it unchanged.
  int served() const { return served_.load(); }

  // The certificate as a PEM file, to be trusted by a test.
  std::string write_ca(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
    return path.string();
  }

 private:
  // Handles one connection at a time and one request on each, so a later connection is served only
  // after the earlier one has been counted.
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* s = SSL_new(ssl_);
      SSL_set_fd(s, c);
      // Fails when the client breaks off the handshake, as it does on rejecting the certificate;
      // then nothing is read or counted.
      if (SSL_accept(s) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(kInfo.size()) +
                                   "\r\nConnection: close\r\n\r\n" + kInfo;
        // The loop above also ends when the client leaves early, so the request is checked again
        // before it is answered.
        if (request.find("\r\n\r\n") != std::string::npos) {
          SSL_write(s, answer.data(), static_cast<int>(answer.size()));
          SSL_shutdown(s);
          ++served_;
        }
      }
      SSL_free(s);
      ::close(c);
      // OpenSSL keeps errors in a queue per thread; those of a failed handshake must not be seen
      // by calls for the next connection.
      ERR_clear_error();
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ssl_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(Tls, AServerNoOneVouchesForIsRefusedAndNotRetried) {
  TlsServer server;
  // No hooks are passed, so nothing makes this certificate trusted.
  auto c = Client::configure(
      client::Settings{"https://127.0.0.1:" + std::to_string(server.port()), "d", "t", false},
      RetryMode::Long);
  ASSERT_TRUE(c.ok());
  auto r = c->info();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("server info: cannot reach the server: "))
      << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("certificate"), std::string::npos)
      << r.error().to_string();
  // The long mode would retry a temporary failure, so zero shows that a rejected certificate is
  // treated as final.
  EXPECT_EQ(c->retries(), 0u);
  EXPECT_EQ(server.served(), 0);
}

TEST(Tls, ATrustedTestCaIsAcceptedForItsOwnHostOnly) {
  TlsServer server;
  // The process id in the name keeps test programs running at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovik-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  client::Hooks hooks;
  hooks.extra_ca_file = server.write_ca(dir / "ca.pem");

  auto good = Client::configure(
      client::Settings{"https://127.0.0.1:" + std::to_string(server.port()), "d", "t", false},
      RetryMode::Never, hooks);
  ASSERT_TRUE(good.ok());
  auto info = good->info();
  EXPECT_TRUE(info.ok()) << info.error().to_string();

  // The same certificate does not name "localhost": the host check fails.
  auto other = Client::configure(
      client::Settings{"https://localhost:" + std::to_string(server.port()), "d", "t", false},
      RetryMode::Never, hooks);
  ASSERT_TRUE(other.ok());
  auto refused = other->info();
  EXPECT_FALSE(refused.ok());
  // Only the first call was answered. The second client trusts the same authority file, so the
  // host name alone makes the difference.
  EXPECT_EQ(server.served(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovik
