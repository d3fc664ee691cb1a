// kv52d's HTTP/1.1 server (Boost.Beast over Boost.Asio, one thread of its own): it parses
// requests within limits, hands each to an HttpHandler (web/http.h) and writes the answer, or
// keeps a live stream open. It builds for Linux and Windows; TLS (OpenSSL) when compiled in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "daemon/web/http.h"

namespace kv52::daemon::web {

struct HttpServerOptions {
    std::string key = "listen";      // the configuration key of the address, named in errors
    std::string host = "127.0.0.1";  // numeric: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;                    // 0: a free port (see HttpServer::port)
    std::string certFile;            // TLS when both are set
    std::string keyFile;
    std::string certKey = "cert_file";  // their keys, named in errors
    std::string keyKey = "key_file";
    std::size_t maxHeaderBytes = 8 * 1024;      // more: 431
    std::size_t maxBodyBytes = 1024 * 1024;     // more: 413
    int maxConnections = 64;                    // more: 503, then closed
    int maxStreams = 32;                        // more live streams: 503
    double idleTimeout = 30;                    // seconds to read a request, or between two
    std::size_t maxStreamQueueBytes = 1 << 20;  // a stream's client further behind is dropped
};

// Whether this build can serve TLS.
bool HttpTlsAvailable();

class HttpServer {
  public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens before it returns, then serves on a thread of its own. The empty
    // text, else why not, naming the key and the address ("prometheus.listen: cannot listen
    // on 127.0.0.1:9152: address already in use").
    std::string start();
    // Closes the listening socket and every connection and stream, and joins the thread.
    // Prompt whatever the clients do; a handler running finishes first.
    void stop();

    int port() const;             // the port bound (the chosen one for port 0); 0 before start
    std::string address() const;  // "127.0.0.1:9152", "[::1]:8052"
    bool tls() const;
    int connections() const;  // open now (for tests and the console)
    int streams() const;

    struct Impl;  // the .cpp's, with its sessions

  private:
    std::unique_ptr<Impl> m;
};

}  // namespace kv52::daemon::web
