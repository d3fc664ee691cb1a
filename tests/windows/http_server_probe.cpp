// kv52d's HTTP server alone, for Windows: serves on a free loopback port (printed) until a line
// comes on stdin, after trying a second server on the same port (its error printed).
#include <cstdio>
#include <iostream>
#include <string>

#include "daemon/web/http_server.h"

int main() {
    using namespace kv52::daemon::web;
    HttpServerOptions o;
    o.key = "prometheus.listen";
    HttpServer server(o, [](const HttpRequest& r) {
        return HttpResponse::Text(200, r.method + " " + r.path + " from " + r.peer + "\n");
    });
    if (const std::string e = server.start(); !e.empty()) {
        std::printf("error: %s\n", e.c_str());
        return 1;
    }
    std::printf("port %d\n", server.port());
    o.port = server.port();
    HttpServer second(o, nullptr);
    std::printf("second: %s\n", second.start().c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    server.stop();
    std::printf("stopped\n");
    return 0;
}
