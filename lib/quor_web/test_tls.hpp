#pragma once
// For the web client's tests and benchmarks: a private certificate authority made with
// the openssl program, a TLS session for the scripted loopback server, and helper
// programs (openssl s_server, tinyproxy) run as child processes.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quor_browser/test_server.hpp"

namespace quor_test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process, killed and reaped when dropped. Its output goes to a log file.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& log, const std::filesystem::path& cwd = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
}

// Two certificate authorities: `ca` signs `server` (valid for 127.0.0.1 only), `other`
// signs `stranger` (also for 127.0.0.1), which a client trusting only `ca` refuses.
struct Pki {
  TempDir dir;
  std::filesystem::path ca_crt, server_crt, server_key, stranger_crt, stranger_key;

  Pki() {
    auto d = dir.path();
    ca_crt = d / "ca.crt", server_crt = d / "server.crt", server_key = d / "server.key";
    stranger_crt = d / "stranger.crt", stranger_key = d / "stranger.key";
    std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    for (std::string ca : {"ca", "other"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Quor test " + ca +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
          (d / (ca + ".key")).string() + " -out " + (d / (ca + ".crt")).string());
    }
    for (auto [name, ca] : {std::pair{"server", "ca"}, std::pair{"stranger", "other"}}) {
      std::string n = (d / name).string();
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + n +
          ".key -out " + n + ".csr");
      run("openssl x509 -req -days 2 -in " + n + ".csr -CA " + (d / ca).string() + ".crt -CAkey " +
          (d / ca).string() + ".key -CAcreateserial -extfile " + (d / "ext.cnf").string() + " -out " + n + ".crt");
    }
  }
};

// The TLS side of the scripted server.
class TlsSession : public Session {
 public:
  TlsSession(int fd, SSL_CTX* ctx) : Session(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd); }
  ~TlsSession() override { SSL_free(ssl_); }
  bool start() override { return SSL_accept(ssl_) == 1; }
  long read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    return SSL_read_ex(ssl_, buf, n, &got) == 1 ? static_cast<long>(got) : -1;
  }
  bool write(const char* buf, std::size_t n) override {
    std::size_t put = 0;
    return n == 0 || SSL_write_ex(ssl_, buf, n, &put) == 1;
  }
  void finish(bool close_notify) override {
    if (close_notify) SSL_shutdown(ssl_);
  }
  bool buffered() override { return SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

struct ServerCtx {
  SSL_CTX* ctx;
  ServerCtx(const std::filesystem::path& crt, const std::filesystem::path& key) : ctx(SSL_CTX_new(TLS_server_method())) {
    if (SSL_CTX_use_certificate_file(ctx, crt.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
  }
  ~ServerCtx() { SSL_CTX_free(ctx); }
  SessionFactory sessions() const {
    SSL_CTX* c = ctx;
    return [c](int fd) { return std::make_unique<TlsSession>(fd, c); };
  }
};

}  // namespace quor_test
