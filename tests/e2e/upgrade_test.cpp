// Protocol switches and informational responses through the proxy.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "e2e/proxy_fixture.hpp"

namespace e2e {
namespace {

using namespace testsupport;
using Upgrade = ProxyFixture;

// The upstream's second read ends only if the client's half-close passes through the proxy as an
// end of stream, and its "got:" reply arrives only if the other direction stays open after that.
TEST_F(Upgrade, WebSocketTunnelCarriesBytesBothWaysWithHalfClose) {
  // Carries the request head from the upstream's handler to the test. It is declared before the
  // upstream whose handler refers to it, so it is destroyed after it.
  std::promise<std::string> seen;
  Upstream up([&](int fd) {
    std::string head = ReadHead(fd);
    seen.set_value(head);
    // The 101 head and the first tunnel bytes in one write.
    SendAll(fd,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
            "Sec-WebSocket-Accept: x\r\n\r\nfrom-upstream;");
    // Takes exactly the six bytes of "early!", so that whatever the client sends later is left for
    // ReadAll.
    std::string early = ReadN(fd, 6);
    SendAll(fd, "echo:" + early + ";");
    std::string rest = ReadAll(fd);  // until the client's half-close reaches us
    SendAll(fd, "got:" + rest + ";bye");
    shutdown(fd, SHUT_WR);
  });
  start({{"chat.example", up.Port()}});
  int fd = Dial(port_);
  // Bytes right after the request head must not be lost.
  SendAll(fd,
          "GET /ws HTTP/1.1\r\nHost: chat.example\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
          "websocket\r\n\r\nearly!");
  std::string head = ReadHead(fd);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // The upstream's spelling comes through unchanged, although the client asked for "websocket":
  // the two names are matched without regard to case.
  EXPECT_EQ(FieldOf(head, "Upgrade"), "WebSocket");
  EXPECT_EQ(FieldOf(head, "Connection"), "Upgrade");
  EXPECT_EQ(FieldOf(head, "Sec-WebSocket-Accept"), "x");
  // Fixed lengths are needed because the tunnel stays open here and reading to the end would
  // block: "from-upstream;" is 14 bytes and "echo:early!;" is 5 + 6 + 1 = 12.
  EXPECT_EQ(ReadN(fd, 14), "from-upstream;");
  EXPECT_EQ(ReadN(fd, 12), "echo:early!;");
  SendAll(fd, "last words");
  // Closes the sending side only; the upstream's last reply still has to be read from this socket.
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "got:last words;bye");
  close(fd);

  std::string upHead = seen.get_future().get();
  // The client sent "keep-alive, Upgrade"; only the token that the switch needs goes on to the
  // upstream.
  EXPECT_EQ(FieldOf(upHead, "Connection"), "Upgrade");
  EXPECT_EQ(FieldOf(upHead, "Upgrade"), "websocket");
}

TEST_F(Upgrade, OpenTunnelDoesNotHoldUpShutdown) {
  std::atomic<bool> stop{false};
  Upstream up([&](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    // Neither the upstream nor the client closes first, so the tunnel is still open when the
    // signal arrives.
    ReadAll(fd);  // until the agent's side goes away
    stop = true;
  });
  start({{"chat.example", up.Port()}});
  int fd = Dial(port_);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: chat.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // "HTTP/1.1 " takes nine characters, so the status code is the three from index 9. Waiting for
  // the 101 also makes sure that the tunnel exists before the agent is told to stop.
  EXPECT_EQ(ReadHead(fd).substr(9, 3), "101");
  agent_->Signal(SIGTERM);
  // Well inside the 15 s a request in flight could hold the shutdown.
  EXPECT_EQ(agent_->Wait(5s), 0);
  EXPECT_EQ(ReadAll(fd), "");  // the tunnel closed with the process
  close(fd);
}

// Covers a refusal on each side: a valid answer that is not what was asked for, and a request
// whose protocol name is itself invalid. The client gets a 502 for both, and the log tells them
// apart.
TEST_F(Upgrade, MismatchedOrInvalidProtocolsGive502) {
  Upstream up([](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
  });
  start({{"chat.example", up.Port()}});
  std::string res = sendRequest(
      "GET / HTTP/1.1\r\nHost: chat.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(res.substr(9, 3), "502");
  EXPECT_EQ(BodyOf(res), "upstream unavailable\n");

  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the "b" would become part of \xa9.
  res = sendRequest(
      std::string("GET / HTTP/1.1\r\nHost: chat.example\r\nConnection: Upgrade\r\nUpgrade: w\xc3\xa9"
                  "b\tsocket\r\n\r\n"));
  EXPECT_EQ(res.substr(9, 3), "502");
  EXPECT_EQ(up.Accepted(), 1);  // the invalid protocol never reached the upstream

  std::string err = agent_->Stderr();
  EXPECT_NE(err.find("error=backend tried to switch protocol \"h2c\" when \"websocket\" was requested\n"),
            std::string::npos)
      << err;
  // The log shows the tab as a backslash and a "t", while the two bytes of the accented letter
  // appear as they are.
  EXPECT_NE(err.find("error=client tried to switch to invalid protocol \"w\xc3\xa9"
                     "b\\tsocket\"\n"),
            std::string::npos)
      << err;
}

// With no Upgrade field in the request there is nothing for the 101 to match, so it becomes a 502
// and the log quotes an empty name as the requested one.
TEST_F(Upgrade, SwitchWithoutRequestIsRefused) {
  Upstream up([](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  });
  start({{"chat.example", up.Port()}});
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: chat.example\r\n\r\n");
  EXPECT_EQ(res.substr(9, 3), "502");
  EXPECT_NE(agent_->Stderr().find("backend tried to switch protocol \"websocket\" when \"\" was requested"),
            std::string::npos);
}

TEST_F(Upgrade, EarlyHintsComeFirstAndDoNotLeak) {
  Upstream up([](int fd) {
    // Answers request after request on one connection, in case the proxy reuses it for the second
    // one. An empty head means that the peer has gone.
    for (;;) {
      if (ReadHead(fd).empty()) {
        return;
      }
      SendAll(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  start({{"shop.example", up.Port()}});
  std::string res = sendRequest("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  // Stops the test on a mismatch, since the substr below would throw on a response shorter than
  // the hint.
  ASSERT_EQ(res.substr(0, hint.size()), hint);
  std::string final = res.substr(hint.size());
  EXPECT_EQ(final.substr(0, 15), "HTTP/1.1 200 OK");
  // Link belonged to the 103 alone; fields of an informational response must not be merged into
  // the final one.
  EXPECT_FALSE(HasField(final, "Link"));
  EXPECT_EQ(BodyOf(final), "ok");

  // An HTTP/1.0 client never sees an informational response.
  res = sendRequest("GET / HTTP/1.0\r\nHost: shop.example\r\n\r\n");
  EXPECT_EQ(res.substr(9, 3), "200");
  EXPECT_EQ(res.find("103"), std::string::npos);
}

TEST_F(Upgrade, ExactlyOneContinueReachesTheClient) {
  // Whether the upstream sends its own 100 (relayed) or stays silent (the
  // body is then asked for after a second), the client sees one 100.
  for (bool upstreamContinues : {true, false}) {
    std::promise<std::string> body;
    Upstream up([&](int fd) {
      ReadHead(fd);
      if (upstreamContinues) {
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      // In the silent case this blocks until the proxy itself has asked the client for the body.
      body.set_value(ReadN(fd, 5));
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    start({{"up.example", up.Port()}});
    int fd = Dial(port_);
    SendAll(fd, "PUT /f HTTP/1.1\r\nHost: up.example\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The client holds its five bytes back until this arrives, as a client that sends Expect
    // would.
    EXPECT_EQ(ReadHead(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "hello");
    std::string res = ReadResponse(fd);
    close(fd);
    // A second 100 would stand here, in front of the 200.
    EXPECT_EQ(res.substr(0, 15), "HTTP/1.1 200 OK") << res;
    EXPECT_EQ(BodyOf(res), "done");
    EXPECT_EQ(body.get_future().get(), "hello");
    // Ends this pass's agent while its upstream still exists, and before the next pass starts
    // another.
    agent_.reset();
  }
}

TEST_F(Upgrade, RealWebSocketClientAndServer) {
  std::uint16_t wsPort = FreePort();
  std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/e2e/ws_peer.py";
  pid_t server = fork();
  if (server == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), "server", std::to_string(wsPort).c_str(), nullptr);
    // Reached only if execl fails; 127 is the shell's status for a command that could not be run.
    _exit(127);
  }
  start({{"ws.example", wsPort}});
  bool ready = false;
  // Python needs time to start listening, so the port is tried up to 300 times, 20 ms apart, which
  // is about six seconds of waiting.
  for (int i = 0; i < 300 && !ready; ++i) {
    int fd = Dial(wsPort);
    ready = fd >= 0;
    if (fd >= 0) {
      close(fd);
    }
    if (!ready) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(ready) << "websocket server did not start";
  // Error output is merged in, so a failing client's traceback appears in the test's message, and
  // any stray warning breaks the exact match with "ok".
  std::string cmd = "/usr/bin/python3 " + script + " client " + std::to_string(port_) + " ws.example 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    out += buf;
  }
  // Waits for the client to finish, so the server is stopped only after the whole exchange;
  // waitpid then reaps it.
  int status = pclose(p);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace e2e
