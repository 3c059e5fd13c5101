#pragma once
// What the server does with one HTTP request, free of sockets: the Host and Origin rules,
// CORS, the page, static files, the API routes with body validation, and the hand-over of
// "/socket.io" to the Engine.IO server. Thread: the event loop (handlers run inside
// `dispatch`); `run_handler` also on pool threads.
#include "velkor_tandrel/server/http_server.hpp"
#include "velkor_tandrel/server/http_types.hpp"
#include "velkor_tandrel/server/packets.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velkor::server {

class StaticFileCache;

struct IncomingRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;    // the Host header
    std::string origin;  // the Origin header, "" when absent
    std::string content_type;
    std::string access_control_request_method;
    std::string access_control_request_headers;
    std::string accept_encoding;  // for the page's files: gzip when it says so
    std::string if_none_match;    // for the page's files: a 304 when the copy is current
    std::string body;
    bool websocket_upgrade = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutgoingAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    HeaderList headers;
};

struct Dispatch {
    enum class Kind {
        Answer,     // `answer` is ready
        Deferred,   // run `deferred` on the worker pool, answer with its result
        EngineIo,   // a polling request for the Engine.IO server (`query`)
        WebSocket,  // a WebSocket upgrade for the Engine.IO server (`query`)
        Stream,     // a live multipart answer from `stream`
    };
    Kind kind = Kind::Answer;
    OutgoingAnswer answer;
    std::function<Response()> deferred;
    std::shared_ptr<PartStream> stream;
    EioQuery query;
    HeaderList cors_headers;  // to add to whatever answer goes out
};

class HttpDispatcher {
public:
    // `loopback_only`: the server listens on a loopback address, so Host headers naming
    // other machines are refused (DNS rebinding).
    HttpDispatcher(const ServerOptions& options, const Router& router, bool loopback_only);
    ~HttpDispatcher();

    Dispatch dispatch(const IncomingRequest& request) const;

    // Runs a handler body: refusals become {"detail"} answers, other failures the generic
    // plain-text 500.
    static OutgoingAnswer run_handler(const std::function<Response()>& body);

private:
    Dispatch dispatch_api(const IncomingRequest& request, std::string_view path) const;
    OutgoingAnswer template_page(const std::string& name, const IncomingRequest& request) const;
    OutgoingAnswer api_document() const;
    OutgoingAnswer static_file(std::string_view relative, const IncomingRequest& request) const;

    const ServerOptions& options_;
    const Router& router_;
    bool loopback_only_;
    std::unique_ptr<StaticFileCache> files_;  // the page and its files, compressed once
};

}  // namespace velkor::server
