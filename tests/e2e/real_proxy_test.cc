// Downloads over TLS through real proxy programs, each started here on a
// loopback port of its own and stopped with its test: tinyproxy, which
// opens a tunnel with CONNECT, and microsocks, a SOCKS 5 proxy that looks
// the target's name up itself ("socks5h://"). The file must come out byte
// for byte. A proxy program that cannot be started fails the test
// (.ci/run installs both).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/child_process.h"
#include "support/scripted_server.h"

namespace {

// A proxy program in the background, its output in a log file; stopped
// and waited for with the object.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t pid_ = -1;
};

// A loopback port that nothing listened on a moment ago.
int freePort() {
  std::string error;
  int fd = listenOnLoopback(0, 0, &error);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Whether 127.0.0.1:`port` accepts a connection within 5 s.
bool accepting(int port) {
  for (int tries = 0; tries < 100; ++tries) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Downloads 1 MiB of varied bytes from a TLS server at
// https://localhost:PORT/ through `proxy` (which runs at `proxyPort`) and
// checks the file; shows the lines of the proxy's `log` that name the
// target.
void downloadThrough(const TempDir& folder, int proxyPort, const std::string& proxy,
                     const std::string& log) {
  ASSERT_TRUE(accepting(proxyPort)) << "the proxy did not start:\n" << readFile(log);
  std::string body(1 << 20, '\0');
  uint32_t state = 12345;
  for (char& byte : body) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size());
  ScriptedServer server(true, {{sendAction(answer + "\r\n\r\n" + body)}});
  ASSERT_TRUE(server.ok()) << server.error();
  std::string home = folder.path() + "/home";
  folder.write("home/.tovelcnf/tovel.ini", "@proxy=" + proxy + "\n@plugin=http\n");
  folder.write("home/.tovelcnf/http", readFile(QUORVANE_SOURCE_DIR "/examples/tovelcnf/http"));
  folder.write("work/.keep", "");
  ChildSpec child;
  child.argv = {QUORVANE_BINARY, "/T",
                "https://localhost:" + std::to_string(server.port()) + "/big.bin", "big.bin"};
  child.environment = environmentWith(
      {"HOME=" + home, "SSL_CERT_FILE=" + folder.write("ca.pem", testAuthorityPem()),
       "https_proxy=", "all_proxy=", "ALL_PROXY=", "HTTPS_PROXY="});
  child.folder = folder.path() + "/work";
  ChildRun run = runChild(child);
  EXPECT_EQ(0, run.exitStatus) << run.err;
  std::string file = readFile(child.folder + "/big.bin");
  EXPECT_EQ(body.size(), file.size());
  EXPECT_TRUE(file == body) << "the file differs from the body sent";
  server.stop();
  std::istringstream lines(readFile(log));
  bool named = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("localhost") == std::string::npos) continue;
    named = true;
    std::cout << "proxy log: " << line << "\n";
  }
  EXPECT_TRUE(named) << "the proxy's log does not name the target:\n" << readFile(log);
  std::cout << "downloaded " << file.size() << " bytes through " << proxy << "\n";
}

TEST(RealProxy, HttpsThroughTinyproxyTunnel) {
  TempDir folder;
  int port = freePort();
  std::string log = folder.path() + "/tinyproxy.log";
  std::string config = folder.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                          "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                                          "LogLevel Info\nLogFile \"" +
                                                          log + "\"\n");
  Daemon proxy({"tinyproxy", "-d", "-c", config}, folder.path() + "/tinyproxy.out");
  downloadThrough(folder, port, "http://127.0.0.1:" + std::to_string(port), log);
}

TEST(RealProxy, HttpsThroughMicrosocksLookingTheNameUp) {
  TempDir folder;
  int port = freePort();
  std::string log = folder.path() + "/microsocks.log";
  Daemon proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "quorvane", "-P",
                "s3cret"},
               log);
  downloadThrough(folder, port, "socks5h://quorvane:s3cret@127.0.0.1:" + std::to_string(port), log);
}

}  // namespace
