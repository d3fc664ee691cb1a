// kv52d's HTTP side as plain data: a request as the server parsed it, the answer a handler
// gives, and a live stream (server-sent events) that a handler may open. The server
// (web/http_server.h) speaks the wire; everything behind it (/metrics, /healthz, the console's
// API and files) is a function from HttpRequest to HttpResponse, tested without a socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv52::daemon::web {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // percent-decoding left to the handler: as sent, without the query
    std::string query;   // after '?', as sent ("" when none)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string peer;  // the client's address, "127.0.0.1" or "::1" (no port)
    bool tls = false;  // came over TLS

    // The header's value, "" when absent. `name` in lower case.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The writing end of a live stream, handed to the code that feeds it. Thread-safe; send()
// never blocks on the client: a client that does not keep up is dropped.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Queues `chunk` (already in the stream's format, e.g. "data: {...}\n\n"). False once the
    // client has gone or was dropped: the feeder then forgets this sink.
    virtual bool send(std::string chunk) = 0;
    virtual bool open() const = 0;
    // Ends the stream from the server's side (its session ended); send is false from then on.
    virtual void close() = 0;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
    std::string body;
    // When set, the answer is a live stream: the server sends the status and headers (no
    // Content-Length), then calls `stream` once with the sink, and keeps the connection until
    // the client goes or the server stops. `body` is sent first when not empty.
    std::function<void(std::shared_ptr<StreamSink>)> stream;

    static HttpResponse Text(int status, std::string body,
                             std::string type = "text/plain; charset=utf-8") {
        HttpResponse r;
        r.status = status;
        r.headers.emplace_back("Content-Type", std::move(type));
        r.body = std::move(body);
        return r;
    }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace kv52::daemon::web
