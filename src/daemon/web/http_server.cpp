/*
 * Serves HTTP/1.1, plain or over TLS, from one background thread. start() binds and listens on the
 * caller's thread; after that the io context runs the accepts, the sessions and the handler. A
 * session reads a request, passes it to the handler as plain data, writes the answer, and then
 * reads the next request or closes. An answer with a stream function turns the session into a
 * chunked live stream: other threads feed its sink, which posts the data to the io thread.
 * Sessions therefore need no lock of their own; the sink has a mutex and the counters are atomic.
 */
#include "daemon/web/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#ifdef KV52_HTTP_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

namespace kv52::daemon::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a connection refused by an answer may take to read it before it is closed.
constexpr auto kLinger = std::chrono::seconds(2);

// "Address already in use" -> "address already in use": it follows a colon in our messages.
std::string Why(const boost::system::error_code& ec) {
    // The same words on every system (Windows' own are localised, or missing under wine).
    if (ec == asio::error::address_in_use) return "address already in use";
    if (ec == asio::error::access_denied) return "permission denied";
    if (ec == asio::error::address_family_not_supported) return "address family not supported";
#ifdef _WIN32
    constexpr int kNotAvailable = WSAEADDRNOTAVAIL;
#else
    constexpr int kNotAvailable = EADDRNOTAVAIL;
#endif
    // An error number has this meaning only within the system category, so both are compared.
    if (ec.value() == kNotAvailable && ec.category() == boost::system::system_category())
        return "cannot assign requested address (not an address of this machine)";
    std::string s = ec.message();
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
        s.pop_back();
    // Only a capital followed by a small letter is lowered: "No such file" becomes "no such file",
    // while a text that starts with an acronym such as "SSL" keeps it.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and 8080 give "[::1]:8080".
std::string EndpointText(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::string PeerText(const tcp::socket& s) {
    boost::system::error_code ec;
    asio::ip::address a = s.remote_endpoint(ec).address();
    if (ec) return "";
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

const char* Reason(int status) {
    const auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? "Unknown" : r.data();
}

// A chunk of a chunked body.
std::string Chunk(const std::string& data) {
    // Room for 16 hex digits, the line end and the terminating zero. "hello" becomes
    // "5\r\nhello\r\n"; empty data would give "0\r\n\r\n", the mark that ends a chunked body, so
    // callers keep empty data out.
    char head[24];
    std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    return head + data + "\r\n";
}

// The head is written by hand because a live stream has no length to announce: the body is
// chunked, and the connection closes after it instead of taking another request.
std::string StreamHead(const HttpResponse& r) {
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " ";
    s += Reason(r.status);
    s += "\r\n";
    bool cache = false;
    for (const auto& [name, value] : r.headers) {
        // A header split over lines from a handler would let a value write headers of its own.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        cache = cache || beast::iequals(name, "Cache-Control");
        s += name + ": " + value + "\r\n";
    }
    // A handler's own Cache-Control wins; without one, the stream is marked so that caches do not
    // replay it.
    if (!cache) s += "Cache-Control: no-cache\r\n";
    s += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!r.body.empty()) s += Chunk(r.body);
    return s;
}

// Lets the server keep plain and TLS sessions, which are different types, in one list and close
// them alike.
class SessionBase {
  public:
    virtual ~SessionBase() = default;
    virtual void close() = 0;
};

}  // namespace

template <class Stream>
class Session;

// Once the thread runs, the session list, the acceptor and the retry timer belong to it alone; the
// atomics are what other threads may read meanwhile.
struct HttpServer::Impl {
    HttpServerOptions opt;
    HttpHandler handler;
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
    std::atomic<int> port{0};
    std::string address;
    std::list<std::weak_ptr<SessionBase>> sessions;  // the io thread's
    // Declared after what the sessions count on: its end destroys the sessions still queued.
    asio::io_context ioc{1};
    // The acceptor and the timer use ioc, so they are declared after it and destroyed before it.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry;
#ifdef KV52_HTTP_TLS
    std::optional<asio::ssl::context> ssl;
#endif
    std::thread thread;
    bool started = false;

    void accept();
    template <class Stream>
    void serve(std::shared_ptr<Session<Stream>> s);
};

namespace {

// The writing end of a stream: queues on the session's thread, refuses once the session is
// closed (the io context may be gone then) or the client is too far behind.
class Sink final : public StreamSink {
  public:
    Sink(asio::io_context& ioc, std::size_t limit) : m_ioc(ioc), m_limit(limit) {}

    bool send(std::string chunk) override {
        if (chunk.empty()) return open();  // an empty chunk would end the stream
        // The lock is held across the post. A send that found the sink open has therefore finished
        // with the io context before closed() can return, and chunks are queued in the order they
        // were accepted. asio::post does not run the function here, so it cannot come back to this
        // mutex.
        std::lock_guard lock(m_mutex);
        if (!m_open) return false;
        // The limit is on bytes waiting, not on time: with a limit of 1000 and 900 queued, a chunk
        // of 100 still fits and one of 101 drops the client.
        if (m_queued + chunk.size() > m_limit) {
            m_open = false;  // too slow a reader: dropped
            asio::post(m_ioc, [f = m_drop] {
                if (f) f();
            });
            return false;
        }
        m_queued += chunk.size();
        // The callback is copied into the posted function, so closed() may clear the member while
        // the post is still waiting.
        asio::post(m_ioc, [f = m_write, c = Chunk(chunk)]() mutable {
            if (f) f(std::move(c));
        });
        return true;
    }

    bool open() const override {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

    void close() override {
        std::lock_guard lock(m_mutex);
        // A sink already closed or dropped has its end posted or done, so a second call does
        // nothing.
        if (!m_open) return;
        m_open = false;
        asio::post(m_ioc, [f = m_drop] {
            if (f) f();
        });
    }

    // The session's side (its thread).
    void bind(std::function<void(std::string)> write, std::function<void()> drop) {
        // Must come before the sink is handed to a feeder: anything sent earlier would be posted
        // with an empty callback and lost.
        std::lock_guard lock(m_mutex);
        m_write = std::move(write);
        m_drop = std::move(drop);
    }
    void written(std::size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_queued -= std::min(m_queued, bytes);
    }
    void closed() {
        // From here on the sink touches neither the io context nor the session, so a feeder may
        // hold it longer than both.
        std::lock_guard lock(m_mutex);
        m_open = false;
        m_write = nullptr;
        m_drop = nullptr;
    }

  private:
    asio::io_context& m_ioc;
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    bool m_open = true;
    std::size_t m_queued = 0;
    std::function<void(std::string)> m_write;
    std::function<void()> m_drop;
};

}  // namespace

// One connection, from its first byte to its close, used on the io thread only. The pending
// operations own it: their handlers hold a shared pointer, the server's list and the sink hold
// weak ones, so it is destroyed when no operation is left. A new asynchronous step must capture
// self in the same way, or the session could vanish beneath it.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    template <class... Args>
    Session(HttpServer::Impl& server, bool rejected, std::string peer, Args&&... args)
        : m_server(server),
          m_stream(std::forward<Args>(args)...),
          m_rejected(rejected),
          m_peer(std::move(peer)) {
        // Counted from construction to destruction, so refused connections count too while they
        // wait for their answer.
        ++m_server.connections;
    }
    ~Session() override {
        // A session destroyed together with the io context may not have been through close(); its
        // sink has to be shut here as well.
        endStream();
        --m_server.connections;
    }

    void begin() {
#ifdef KV52_HTTP_TLS
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            // The handshake runs under the idle limit, so a client that connects and stays silent
            // does not hold its place.
            lowest().expires_after(idle());
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->close();
                                         self->read();
                                     });
            return;
        }
#endif
        read();
    }

    void close() override {
        // Several handlers may report the same end, such as a failed write and the watching read.
        // The first call does the work; the operations it cancels come back with an error and land
        // here again without effect.
        if (m_closed) return;
        m_closed = true;
        endStream();
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

  private:
    beast::tcp_stream& lowest() {
        // Deadlines and the socket belong to the TCP layer, which lies beneath the TLS layer when
        // there is one.
        return beast::get_lowest_layer(m_stream);
    }
    std::chrono::steady_clock::duration idle() const {
        // The option counts seconds, possibly with a fraction; the cast turns them into the
        // clock's own ticks.
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(m_server.opt.idleTimeout));
    }

    void read() {
        if (m_closed) return;
        // A Beast parser handles one message, so each request gets a new one. m_buffer stays,
        // because it may already hold the start of the client's next request.
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_server.opt.maxHeaderBytes));
        m_parser->body_limit(m_server.opt.maxBodyBytes);
        // One deadline covers the wait for a request and the reading of all of it; bytes that
        // trickle in do not extend it. It also ends an idle kept-alive connection.
        lowest().expires_after(idle());
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    void onRead(beast::error_code ec) {
        if (m_closed) return;
        if (ec == http::error::header_limit) return refuse(431, "request header too large\n");
        if (ec == http::error::body_limit) return refuse(413, "request body too large\n");
        // What remains in the parser's error category is malformed input and gets a 400.
        // bad_target serves only to name that category. end_of_stream and partial_message belong
        // to it too, but mean that the client stopped sending, so they fall through to close().
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(400, "bad request\n");
        if (ec) return close();  // gone, timed out, or stopped
        // The refusal waits until the request has been read, so the client gets it as the answer
        // to something it asked. The handler is not called.
        if (m_rejected) return refuse(503, "too many connections\n");

        auto& msg = m_parser->get();
        HttpRequest req;
        req.method = std::string(msg.method_string());
        const std::string target(msg.target());
        // Splits at the first '?': "/api/events?traffic=2" gives the path "/api/events" and the
        // query "traffic=2". Without one, the path is the whole target.
        const auto q = target.find('?');
        req.path = target.substr(0, q);
        req.query = q == std::string::npos ? "" : target.substr(q + 1);
        for (const auto& f : msg) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A header sent more than once is joined in order: "a" and "b" become "a, b". An empty
            // value so far is replaced, not joined.
            std::string& v = req.headers[name];
            v = v.empty() ? std::string(f.value()) : v + ", " + std::string(f.value());
        }
        req.body = std::move(msg.body());
        req.peer = m_peer;
        req.tls = !std::is_same_v<Stream, beast::tcp_stream>;
        const bool keepAlive = msg.keep_alive();

        HttpResponse res;
        // The handler runs here, on the io thread, so the other connections wait until it returns.
        // A standard exception costs only this request: it is answered with 500 and the connection
        // goes on.
        try {
            res = m_server.handler ? m_server.handler(req) : HttpResponse::Text(404, "not found\n");
        } catch (const std::exception&) {
            res = HttpResponse::Text(500, "internal error\n");
        }
        if (res.stream) {
            // Checked after the handler has answered but before its stream function is called. A
            // handler must not count on that function running, and should take up a stream's
            // resources only inside it.
            if (m_server.streams.load() >= m_server.opt.maxStreams)
                return refuse(503, "too many live streams\n");
            return beginStream(std::move(res));
        }
        answer(std::move(res), keepAlive, req.method == "HEAD");
    }

    // `head`: the answer to HEAD, its length without its body.
    void answer(HttpResponse r, bool keepAlive, bool head = false) {
        // async_write only refers to the message, so the completion handler holds it until the
        // write is over.
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(static_cast<unsigned>(r.status));
        for (auto& [name, value] : r.headers) {
            if (name.find_first_of("\r\n:") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                continue;
            // insert keeps fields of the same name side by side, so a handler can set two cookies
            // with two Set-Cookie headers.
            res->insert(name, value);
        }
        res->body() = std::move(r.body);
        res->keep_alive(keepAlive);
        // Takes the length from the body, so it must come after the body is set and before HEAD
        // clears it: a page of 1200 bytes answers HEAD with Content-Length 1200 and no body.
        res->prepare_payload();
        if (head) res->body().clear();  // Content-Length stays the body's
        // The write gets a deadline of its own; a client that does not read its answer is closed.
        lowest().expires_after(idle());
        http::async_write(
            m_stream, *res,
            [self = this->shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                if (keepAlive) return self->read();
                self->linger();
            });
    }

    // An answer that ends the connection (a limit, a bad request).
    void refuse(int status, std::string text) {
        // After a limit or a parse error the rest of the request may still be on its way and could
        // be taken for a new one, so the connection is not kept.
        HttpResponse r = HttpResponse::Text(status, std::move(text));
        answer(std::move(r), false);
    }

    // After the last answer: the client reads it and closes, or is closed after a while. A
    // close with its request unread would reset the connection and lose the answer.
    void linger() {
        if (m_closed) return;
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) return close();
        beast::error_code ec;
        // Closes only the sending half: the client sees the end of the answer while what it still
        // sends can be read and thrown away.
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest().expires_after(kLinger);
        drain();
    }

    void drain() {
        // The deadline set in linger() is not renewed here, so a client that keeps sending is
        // closed after the same two seconds.
        lowest().async_read_some(asio::buffer(m_scratch), [self = this->shared_from_this()](
                                                              beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void beginStream(HttpResponse r) {
        ++m_server.streams;
        m_streaming = true;
        m_sink = std::make_shared<Sink>(m_server.ioc, m_server.opt.maxStreamQueueBytes);
        // The session owns the sink, and feeders may hold the sink for long. Weak pointers keep
        // these callbacks from holding the session alive in turn.
        std::weak_ptr<Session> weak = this->shared_from_this();
        m_sink->bind(
            [weak](std::string chunk) {
                if (auto s = weak.lock()) s->queue(std::move(chunk), true);
            },
            [weak] {
                if (auto s = weak.lock()) s->close();
            });
        // A stream may be quiet for longer than the idle limit. A client that falls behind is
        // caught by the sink's byte limit instead.
        lowest().expires_never();
        // Queued before the feeder gets the sink, so the status and headers go out ahead of the
        // first event. It is not counted because it did not pass through the sink.
        queue(StreamHead(r), false);
        watch();
        if (r.stream) {
            try {
                r.stream(m_sink);
            } catch (const std::exception&) {
                close();
            }
        }
    }

    // A stream's client sends nothing more; a read ends when it goes away.
    void watch() {
        m_stream.async_read_some(asio::buffer(m_scratch), [self = this->shared_from_this()](
                                                              beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watch();
        });
    }

    void queue(std::string data, bool counted) {
        if (m_closed) return;
        m_out.push_back({std::move(data), counted});
        // Only one write may run on a stream at a time. A size of 1 means that nothing was in
        // progress; otherwise the running write's completion takes the next entry.
        if (m_out.size() == 1) writeNext();
    }

    void writeNext() {
        // The buffer points into the front entry, which stays in the queue until it is written. A
        // deque does not move its elements on push_back, so adding more meanwhile leaves it valid.
        asio::async_write(m_stream, asio::buffer(m_out.front().data),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->m_closed) return self->close();
                              const Out& o = self->m_out.front();
                              // The sink counted the chunk's data; its framing is ours.
                              if (o.counted && self->m_sink) self->m_sink->written(o.data.size());
                              self->m_out.pop_front();
                              if (!self->m_out.empty()) self->writeNext();
                          });
    }

    void endStream() {
        if (m_sink) m_sink->closed();
        // Reached from close() and again from the destructor; the flag makes the count go down
        // once.
        if (m_streaming) {
            m_streaming = false;
            --m_server.streams;
        }
    }

    struct Out {
        std::string data;
        bool counted;
    };

    HttpServer::Impl& m_server;
    Stream m_stream;
    const bool m_rejected;
    const std::string m_peer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_closed = false;
    bool m_streaming = false;
    std::shared_ptr<Sink> m_sink;
    std::deque<Out> m_out;
    char m_scratch[512];
};

template <class Stream>
void HttpServer::Impl::serve(std::shared_ptr<Session<Stream>> s) {
    // Entries of finished sessions are cleared at each new connection, which keeps the list from
    // growing with the server's age.
    sessions.remove_if([](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
    sessions.push_back(s);
    // Not done in the constructor, because shared_from_this() needs a shared pointer that already
    // owns the session.
    s->begin();
}

void HttpServer::Impl::accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        // The server is stopping: no new accept is started, which ends the chain.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {  // out of descriptors, say: try again in a while, not in a tight loop
            retry->expires_after(std::chrono::milliseconds(100));
            retry->async_wait([this](boost::system::error_code e) {
                if (!e) accept();
            });
            return;
        }
        const int n = connections.load();
        // n counts the connections before this one. With maxConnections 100, a newcomer is served
        // while n is up to 99, answered with 503 from 100 to 199, and closed without a word from
        // 200.
        if (n >= 2 * opt.maxConnections) {
            boost::system::error_code ignored;
            socket.close(ignored);  // too many even to be told so
        } else {
            const bool rejected = n >= opt.maxConnections;
            std::string peer = PeerText(socket);
            boost::system::error_code ignored;
            // Small events go out at once instead of waiting to be gathered into a larger packet.
            socket.set_option(tcp::no_delay(true), ignored);
#ifdef KV52_HTTP_TLS
            if (ssl)
                serve(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                    *this, rejected, std::move(peer), std::move(socket), *ssl));
            else
#endif
                serve(std::make_shared<Session<beast::tcp_stream>>(*this, rejected, std::move(peer),
                                                                   std::move(socket)));
        }
        accept();
    });
}

bool HttpTlsAvailable() {
#ifdef KV52_HTTP_TLS
    return true;
#else
    return false;
#endif
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : m(new Impl) {
    m->opt = std::move(options);
    m->handler = std::move(handler);
}

HttpServer::~HttpServer() {
    stop();
}

// Returns the empty text, or why the server cannot listen. Setup uses a local acceptor, so a
// failed attempt leaves no port taken. stop() does not reset the started flag: a server runs once.
std::string HttpServer::start() {
    if (m->started) return m->opt.key + ": the server was started already";
    const HttpServerOptions& o = m->opt;
    const std::string where = EndpointText(o.host, o.port);
    const std::string cannot = o.key + ": cannot listen on " + where + ": ";
    boost::system::error_code ec;
    const asio::ip::address host = asio::ip::make_address(o.host, ec);
    if (ec) return cannot + "not a numeric address";
    if (o.port < 0 || o.port > 65535) return cannot + "no such port";

    // One of the two files is enough to mean that TLS is wanted. A half setting, or a build
    // without TLS, is an error and never falls back to plain HTTP.
    if (!o.certFile.empty() || !o.keyFile.empty()) {
#ifdef KV52_HTTP_TLS
        if (o.certFile.empty() || o.keyFile.empty())
            return o.key + ": TLS needs both " + o.certKey + " and " + o.keyKey;
        m->ssl.emplace(asio::ssl::context::tls_server);
        m->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        m->ssl->use_certificate_chain_file(o.certFile, ec);
        if (ec) return o.certKey + ": cannot use " + o.certFile + ": " + Why(ec);
        // Loaded after the certificate, so that OpenSSL can tell at once when the two do not
        // match.
        m->ssl->use_private_key_file(o.keyFile, asio::ssl::context::pem, ec);
        if (ec) return o.keyKey + ": cannot use " + o.keyFile + ": " + Why(ec);
#else
        return o.key + ": this build of kv52d has no TLS";
#endif
    }

    const tcp::endpoint ep(host, static_cast<unsigned short>(o.port));
    tcp::acceptor a(m->ioc);
    a.open(ep.protocol(), ec);
    if (ec) return cannot + Why(ec);
#ifdef _WIN32
    // Windows' SO_REUSEADDR lets another socket take the port over; this keeps it ours.
    BOOL one = TRUE;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&one), sizeof one);
#else
    // Only so that a restart does not wait out the old connections' TIME_WAIT; never
    // SO_REUSEPORT, which would let a second kv52d share the port.
    a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    a.bind(ep, ec);
    if (ec) return cannot + Why(ec);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return cannot + Why(ec);
    // With port 0 the system picks a free port; the one it chose is read back for port() and
    // address().
    m->port = a.local_endpoint(ec).port();
    m->address = EndpointText(o.host, m->port);
    m->acceptor.emplace(std::move(a));
    m->retry.emplace(m->ioc);
    m->started = true;
    // Must come before the thread starts: run() returns as soon as it has no work, and this
    // pending accept is its first.
    m->accept();
    m->thread = std::thread([impl = m.get()] {
        for (;;) {
            try {
                // run() passes on what a handler throws and may be called again without a restart.
                // A normal return means the context was stopped.
                impl->ioc.run();
                return;
            } catch (const std::exception&) {
                // A handler that threw past its session: the others go on.
            }
        }
    });
    return "";
}

void HttpServer::stop() {
    // Nothing to do before a successful start or after an earlier stop, so the destructor may
    // follow an explicit call. The join below means that a request handler must not call this: it
    // would wait for its own thread.
    if (!m->thread.joinable()) return;
    // The acceptor, the timer and the sessions belong to the io thread, so they are closed there.
    asio::post(m->ioc, [impl = m.get()] {
        boost::system::error_code ec;
        impl->acceptor->close(ec);
        impl->retry->cancel();
        for (auto& w : impl->sessions)
            if (auto s = w.lock()) s->close();
        impl->sessions.clear();
        // What is still queued (closed sessions' handlers) is destroyed with the context.
        impl->ioc.stop();
    });
    m->thread.join();
}

int HttpServer::port() const {
    // 0 until start() has succeeded.
    return m->port;
}

std::string HttpServer::address() const {
    return m->address;
}

bool HttpServer::tls() const {
#ifdef KV52_HTTP_TLS
    return m->ssl.has_value();
#else
    return false;
#endif
}

int HttpServer::connections() const {
    return m->connections;
}

int HttpServer::streams() const {
    return m->streams;
}

}  // namespace kv52::daemon::web
