// kv52d's HTTP server on a real socket on 127.0.0.1: what a handler sees of a request, the
// limits and their answers, live streams (fed from another thread, a client that goes away, a
// client too slow), stop with clients connected, and the message of a port that is taken.
#include "daemon/web/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#if __has_include(<openssl/ssl.h>)
#include <boost/asio/ssl.hpp>
#endif
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kv52::daemon::web::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking client of one connection.
class Client {
  public:
    // m_ioc is declared before m_socket because the socket is built on it and must be destroyed
    // first. The connect throws if nobody listens. It can return before the server has counted the
    // connection, so tests that depend on the count wait with Eventually.
    explicit Client(int port) : m_socket(m_ioc) {
        m_socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    void send(const std::string& s) {
        boost::system::error_code ec;
        asio::write(m_socket, asio::buffer(s), ec);  // the server may have closed meanwhile
    }
    // Everything until the server closes.
    std::string readAll() {
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            // The bytes are appended before the error is looked at, so nothing that came is lost.
            // End of file and a reset both end the loop. There is no time limit: a connection the
            // server keeps open blocks here, which is why requests read this way ask for
            // `Connection: close` or expect the server to close.
            const std::size_t n = m_socket.read_some(asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec) return out;
        }
    }
    // Until `what` has come (or the server closed): what came so far.
    std::string readUntil(const std::string& what) {
        char buf[4096];
        boost::system::error_code ec;
        // The search covers all that earlier calls received too, so a text that has already come
        // returns without reading. Bytes taken here stay in m_got and are not seen by a later
        // readAll.
        while (m_got.find(what) == std::string::npos) {
            const std::size_t n = m_socket.read_some(asio::buffer(buf), ec);
            m_got.append(buf, n);
            if (ec) break;
        }
        return m_got;
    }
    void close() { m_socket.close(); }

  private:
    asio::io_context m_ioc;
    tcp::socket m_socket;
    std::string m_got;
};

std::string Get(int port, const std::string& path, const std::string& extra = "") {
    Client c(port);
    // `extra` has to be whole header lines, each with its own CRLF, because the CRLF after it is
    // the empty line that ends the head.
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return c.readAll();
}

int Status(const std::string& response) {
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the code is at 9 to 11.
    // An empty or cut answer gives 0, which matches no expected status.
    return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// Waits until `done` holds (a change the server's thread makes), checked every millisecond up
// to a generous bound.
template <class F>
bool Eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        // The condition is tested before the clock, so a change that has already happened returns
        // true without sleeping.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A handler whose live streams are handed to the test.
struct Streams {
    // Guards `sinks`, which the server's callback fills while the test waits for it in next().
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<StreamSink>> sinks;

    // Blocks until stream number `index`, counted from 0 in the order they were handed over,
    // exists; there is no time limit. The returned pointer shares ownership, so a test can go on
    // using the sink after the connection or the server is gone.
    std::shared_ptr<StreamSink> next(std::size_t index) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return sinks.size() > index; });
        return sinks[index];
    }
    HttpResponse answer() {
        HttpResponse r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.body = ": hello\n\n";
        // The body goes out first as the stream's first chunk; the sink given to this callback
        // then feeds the rest. The notify wakes a test waiting in next().
        r.stream = [this](std::shared_ptr<StreamSink> s) {
            std::lock_guard lock(mutex);
            sinks.push_back(std::move(s));
            cv.notify_all();
        };
        return r;
    }
};

class HttpServerTest : public ::testing::Test {
  protected:
    void start(HttpServerOptions o = {}) {
        // Whatever a test sets in its options, host and port are replaced here: port 0 lets the
        // system pick a free one, so that tests running side by side do not collide. The number
        // chosen is read back from the server after start.
        o.host = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<HttpServer>(o, [this](const HttpRequest& r) {
            if (r.path == "/events") return streams.answer();
            if (r.path == "/throw") throw std::runtime_error("boom");
            {
                std::lock_guard lock(seenMutex);
                // Copied under the lock because the handler runs on the server's side while the
                // test reads `seen`. Requests for /events and /throw have left before this point
                // and are not recorded.
                seen = r;
            }
            return HttpResponse::Text(200, "ok " + r.body);
        });
        ASSERT_EQ(server->start(), "");
        ASSERT_GT(server->port(), 0);
        port = server->port();
    }
    std::unique_ptr<HttpServer> server;
    int port = 0;
    Streams streams;
    std::mutex seenMutex;
    HttpRequest seen;
};

TEST_F(HttpServerTest, HandlerSeesTheRequestAsSent) {
    start();
    Client c(port);
    c.send(
        "POST /api/x%2Fy?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nX-Thing: One\r\nx-thing: two\r\n"
        "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    const std::string r = c.readAll();
    EXPECT_EQ(Status(r), 200) << r;
    EXPECT_NE(r.find("\r\n\r\nok hello"), std::string::npos) << r;
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen.method, "POST");
    // The path reaches the handler still percent-encoded: decoding %2F would turn one path segment
    // into two. The query comes without its question mark, also undecoded.
    EXPECT_EQ(seen.path, "/api/x%2Fy");
    EXPECT_EQ(seen.query, "a=1&b=%20");
    // Two lines whose names differ only in case count as one header, their values joined with a
    // comma in the order sent.
    EXPECT_EQ(seen.header("x-thing"), "One, two");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_EQ(seen.peer, "127.0.0.1");
    EXPECT_FALSE(seen.tls);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    Client c(port);
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. Only the second asks to close, which is what lets readAll return.
    c.send(
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: "
        "close\r\n\r\n");
    const std::string r = c.readAll();
    EXPECT_EQ(r.find("HTTP/1.1 200"), 0u) << r;
    // The search starts at 10, past the first status line at 0, so it can only match a second
    // answer.
    EXPECT_NE(r.find("HTTP/1.1 200", 10), std::string::npos) << r;
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen.path, "/b");
}

TEST_F(HttpServerTest, HeadGetsTheLengthWithoutTheBody) {
    start();
    Client c(port);
    // The GET behind the HEAD on the same connection marks where the HEAD's answer ends: a body
    // sent by mistake would stand before the second status line.
    c.send(
        "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: "
        "close\r\n\r\n");
    const std::string r = c.readAll();
    // "ok " is the answer's body: the HEAD's answer has its length, then comes the GET's.
    const auto second = r.find("HTTP/1.1 200", 10);
    ASSERT_NE(second, std::string::npos) << r;
    EXPECT_NE(r.substr(0, second).find("Content-Length: 3\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(0, second).find("\r\n\r\nok"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\n\r\nok ", second), std::string::npos) << r;
}

struct LimitCase {
    // Becomes the test's name, so it must differ between rows even after its other characters are
    // turned into underscores.
    const char* what;
    std::string request;
    int status;
};

class HttpLimits : public HttpServerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HttpLimits, AnsweredAndClosed) {
    HttpServerOptions o;
    // The rows are built around these two limits: 2000 letters pass the 1024 bytes of header, an
    // announced 101 passes the body's 100, and the chunk size 80 is hexadecimal for 128. A body of
    // exactly 100 is still accepted.
    o.maxHeaderBytes = 1024;
    o.maxBodyBytes = 100;
    start(o);
    Client c(port);
    c.send(GetParam().request);
    const std::string r = c.readAll();  // the server closes after its answer
    EXPECT_EQ(Status(r), GetParam().status) << r;
    c.close();
    EXPECT_TRUE(Eventually([&] { return server->connections() == 0; }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, HttpLimits, ::testing::Values(
    LimitCase{"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
    LimitCase{"body announced too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), 413},
    LimitCase{"chunked body too large", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'b') + "\r\n0\r\n\r\n", 413},
    LimitCase{"body at the limit", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200},
    LimitCase{"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
    LimitCase{"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
    LimitCase{"a handler that throws", "GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in a name: "body at the limit"
        // becomes body_at_the_limit. The cast is needed because isalnum is undefined for negative
        // char values.
        std::string n = info.param.what;
        for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });
// clang-format on

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreTurnedAway) {
    HttpServerOptions o;
    o.maxConnections = 2;
    start(o);
    Client a(port), b(port);
    // Both connections must be counted before the third comes, or that one could still find a
    // place and get 200.
    ASSERT_TRUE(Eventually([&] { return server->connections() == 2; }));
    EXPECT_EQ(Status(Get(port, "/")), 503);
    a.close();
    // The place is free only once the server has noticed the close, so the next request waits for
    // the count to fall.
    ASSERT_TRUE(Eventually([&] { return server->connections() == 1; }));
    EXPECT_EQ(Status(Get(port, "/")), 200);
}

TEST_F(HttpServerTest, AnIdleConnectionIsClosed) {
    HttpServerOptions o;
    o.idleTimeout = 0.2;
    start(o);
    Client c(port);
    EXPECT_EQ(c.readAll(), "");  // closed, nothing said
    EXPECT_TRUE(Eventually([&] { return server->connections() == 0; }));
}

TEST_F(HttpServerTest, StreamSendsHeadThenChunksFedFromAnotherThread) {
    start();
    Client c(port);
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sink = streams.next(0);
    // Checked without waiting: a stream has to be counted by the time its sink is handed over.
    EXPECT_EQ(server->streams(), 1);
    std::thread feeder([sink] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink->send("data: " + std::to_string(i) + "\n\n"));
    });
    feeder.join();
    // The CRLF after the blank line closes the chunk, so the last event has come whole. readAll
    // would not return here, as the stream stays open.
    const std::string r = c.readUntil("data: 2\n\n\r\n");
    EXPECT_EQ(r.find("HTTP/1.1 200 OK\r\n"), 0u) << r;
    EXPECT_NE(r.find("Content-Type: text/event-stream\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Content-Length"), std::string::npos) << r;
    // Each chunk is its length in hexadecimal, CRLF, the data, CRLF. ": hello" is 7 characters and
    // its two newlines make 9; "data: 0" comes to 9 the same way. The answer's body must come
    // before the first event.
    EXPECT_NE(r.find("\r\n\r\n9\r\n: hello\n\n\r\n9\r\ndata: 0\n\n\r\n"), std::string::npos) << r;
}

TEST_F(HttpServerTest, AClientThatGoesAwayFreesItsStream) {
    start();
    {
        Client c(port);
        c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        // The stream has to be live before the client leaves this block, where its destructor
        // closes the socket.
        streams.next(0);
    }
    auto sink = streams.sinks[0];
    // Nothing is sent before this wait, so the server must notice the departure by itself and not
    // through a failed write.
    EXPECT_TRUE(Eventually([&] { return !sink->open(); }));
    EXPECT_FALSE(sink->send("data: late\n\n"));
    EXPECT_TRUE(Eventually([&] { return server->streams() == 0 && server->connections() == 0; }));
}

TEST_F(HttpServerTest, AStreamClosedByTheServerEndsTheConnection) {
    start();
    Client c(port);
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sink = streams.next(0);
    EXPECT_TRUE(sink->send("data: 1\n\n"));
    // Takes the first event off the socket before the close, so that readAll below sees only what
    // follows it.
    c.readUntil("data: 1\n\n\r\n");
    sink->close();
    EXPECT_FALSE(sink->open());
    EXPECT_FALSE(sink->send("data: late\n\n"));
    EXPECT_EQ(c.readAll().find("late"), std::string::npos);  // returns: the server closed it
    EXPECT_TRUE(Eventually([&] { return server->streams() == 0 && server->connections() == 0; }));
}

TEST_F(HttpServerTest, StreamsBeyondTheLimitAreTurnedAway) {
    HttpServerOptions o;
    o.maxStreams = 1;
    start(o);
    Client a(port);
    a.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until the first stream holds the only place; otherwise the second request could win
    // it.
    streams.next(0);
    EXPECT_EQ(Status(Get(port, "/events")), 503);
    EXPECT_EQ(Status(Get(port, "/")), 200);  // other requests still served
}

TEST_F(HttpServerTest, ASlowStreamClientIsDropped) {
    HttpServerOptions o;
    o.maxStreamQueueBytes = 64 * 1024;
    start(o);
    Client c(port);  // never reads
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sink = streams.next(0);
    // One chunk is 6 + 16384 + 2 = 16392 bytes, so four of them, 65568, are already more than the
    // queue's 65536.
    const std::string chunk = "data: " + std::string(16 * 1024, 'x') + "\n\n";
    // The socket's buffers fill, then the queue: send says no long before this much is sent.
    std::size_t sent = 0;
    while (sink->send(chunk) && sent < (std::size_t{1} << 30)) sent += chunk.size();
    // The bound of 1 GiB only ends the loop if send never refuses; reaching it is the failure.
    EXPECT_LT(sent, std::size_t{1} << 30);
    EXPECT_FALSE(sink->open());
    EXPECT_TRUE(Eventually([&] { return server->streams() == 0; }));
}

TEST_F(HttpServerTest, StopReturnsWithClientsConnected) {
    start();
    Client idle(port);
    Client half(port);
    half.send("GET / HTTP/1.1\r\nHost: x\r\n");  // a request not finished
    Client stream(port);
    stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto sink = streams.next(0);
    // All three must be known to the server before stop, since a connect can return before its
    // connection is counted.
    ASSERT_TRUE(Eventually([&] { return server->connections() == 3; }));
    server->stop();
    EXPECT_FALSE(sink->open());
    EXPECT_FALSE(sink->send("data: after\n\n"));
    // An idle connection and one with half a request are both closed without an answer; that
    // readAll returns at all shows the close.
    EXPECT_EQ(idle.readAll(), "");
    EXPECT_EQ(half.readAll(), "");
    // Nobody listens any more.
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    EXPECT_TRUE(ec);
    server.reset();
    // The test's pointer keeps the sink alive beyond the server, and send must still refuse
    // instead of reaching for what is gone.
    EXPECT_FALSE(sink->send("data: after the server\n\n"));
}

TEST(HttpServerBind, APortTakenIsNamedWithKeyAddressAndReason) {
    HttpServerOptions o;
    o.port = 0;
    // No request is made in this test, so no handler is needed. The first server holds a port the
    // system chose, which the second is then told to use.
    HttpServer first(o, nullptr);
    ASSERT_EQ(first.start(), "");
    o.key = "prometheus.listen";
    o.port = first.port();
    HttpServer second(o, nullptr);
    EXPECT_EQ(second.start(), "prometheus.listen: cannot listen on 127.0.0.1:" +
                                  std::to_string(first.port()) + ": address already in use");
    second.stop();  // nothing started: returns at once
}

TEST(HttpServerBind, AnAddressNotOfThisMachine) {
    HttpServerOptions o;
    o.key = "web.listen";
    o.host = "192.0.2.1";  // documentation range, on no interface
    HttpServer s(o, nullptr);
    const std::string e = s.start();
    // rfind with position 0 matches only at the start, so this checks the prefix; the reason
    // behind it is the system's own wording.
    EXPECT_EQ(e.rfind("web.listen: cannot listen on 192.0.2.1:0: ", 0), 0u) << e;
    EXPECT_NE(e.find("address"), std::string::npos) << e;  // "cannot assign requested address"
}

#if __has_include(<openssl/ssl.h>)
// TLS with a certificate openssl makes for the test: the handler sees the request as TLS; a key
// file that cannot be used is named at start.
class HttpTls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HttpTlsAvailable()) GTEST_SKIP() << "built without OpenSSL";
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir = ::testing::TempDir() + "kv52-http-tls-" + std::to_string(::getpid());
        // The certificate is self-signed, and -nodes leaves the key without a passphrase, so the
        // server can load it without asking.
        const std::string cmd = "mkdir -p " + dir +
                                " && openssl req -x509 -newkey rsa:2048 -nodes " +
                                "-subj /CN=localhost -days 1 -keyout " + dir + "/key.pem -out " +
                                dir + "/cert.pem >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when `dir` may not have been set yet.
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    std::string dir;
};

TEST_F(HttpTls, ServesOverTlsAndSaysSo) {
    HttpServerOptions o;
    o.certFile = dir + "/cert.pem";
    o.keyFile = dir + "/key.pem";
    // Atomic because the handler writes it on the server's side while the test reads it.
    std::atomic<bool> tls{false};
    HttpServer server(o, [&](const HttpRequest& r) {
        tls = r.tls;
        return HttpResponse::Text(200, "secret");
    });
    ASSERT_EQ(server.start(), "");
    EXPECT_TRUE(server.tls());

    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Being self-signed, the certificate is its own authority: loading it here is what lets the
    // handshake succeed with verify_peer.
    ctx.load_verify_file(o.certFile);
    asio::ssl::stream<tcp::socket> s(ioc, ctx);
    s.set_verify_mode(asio::ssl::verify_peer);
    s.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    s.handshake(asio::ssl::stream_base::client);
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        // Any error ends the reading, whether the server closed TLS in order or just dropped the
        // connection; the checks below judge what came.
        if (ec) break;
    }
    EXPECT_EQ(Status(out), 200) << out;
    EXPECT_NE(out.find("secret"), std::string::npos);
    EXPECT_TRUE(tls);

    // Plain HTTP to the TLS port gets no answer in the clear.
    const std::string plain = Get(server.port(), "/");
    EXPECT_EQ(plain.find("secret"), std::string::npos);
}

TEST_F(HttpTls, AKeyThatCannotBeUsedIsNamed) {
    HttpServerOptions o;
    o.key = "web.listen";
    o.certFile = dir + "/cert.pem";
    o.keyFile = dir + "/missing.pem";
    HttpServer server(o, nullptr);
    const std::string e = server.start();
    // The message names key_file, the setting at fault, and not the listener's key, as it does
    // below when one of the two files is not given at all.
    EXPECT_EQ(e.rfind("key_file: cannot use " + o.keyFile + ": ", 0), 0u) << e;
    o.keyFile.clear();
    HttpServer half(o, nullptr);
    EXPECT_EQ(half.start(), "web.listen: TLS needs both cert_file and key_file");
}
#endif

}  // namespace
}  // namespace kv52::daemon::web::test
