// HTTP request handling without sockets: the first input line is "METHOD TARGET", the
// second a Content-Type, the rest the body. Validation and routing must never crash, and a
// model route's handler must only ever see a body with exactly the model's fields.
#include "velkor_tandrel/server/http_dispatch.hpp"
#include "velkor_tandrel/server/validation.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace velkor::server;

RequestModel connect_model() {
    return RequestModel{"ConnectRequest",
                        {Field{"port", FieldType::String}, Field{"host", FieldType::String},
                         Field{"baudrate", FieldType::Integer}}};
}

// Covers the list, boolean and plain number types that connect_model leaves out.
RequestModel mixed_model() {
    return RequestModel{"Mixed", {Field{"names", FieldType::StringList, true}, Field{"ids", FieldType::IntegerList},
                                  Field{"gains", FieldType::NumberList}, Field{"on", FieldType::Boolean},
                                  Field{"speed", FieldType::Number, false, 2.0}}};
}

// Cuts the first line off the front of text, so successive calls walk through the input. "A\nB"
// returns "A" and leaves "B"; without a newline the whole text is returned and text becomes empty,
// so a further call yields an empty line.
std::string_view take_line(std::string_view& text) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    return line;
}

// Equal sizes plus the presence of each model field rule out extra keys as well as missing ones,
// as long as the model's field names are distinct.
void check_body(const Json& body, const RequestModel& model) {
    if (!body.is_object() || body.size() != model.fields.size()) std::abort();
    for (const Field& field : model.fields) {
        if (!body.contains(field.name)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const RequestModel& model : {connect_model(), mixed_model()}) {
        BodyValidation result = validate_body(model, text);
        // Validation must give either a body or at least one error; having neither would leave a
        // caller nothing to report.
        if (result.body) check_body(*result.body, model);
        else if (result.errors.empty()) std::abort();
        (void)validation_failure(result.errors).body;
    }

    // Options and router are static, so they are built on the first input and reused; the
    // dispatcher further down is made anew for each input.
    static ServerOptions options = [] {
        ServerOptions o;
        o.allowed_origins = {"http://dev.example:3000"};
        return o;
    }();
    static Router router = [] {
        Router r;
        r.get("/api/health", [](const Request&) { return Response::json(Json{{"ok", true}}); });
        // The handler checks the body again because here it arrives through the dispatcher rather
        // than from the direct validate_body call above.
        r.post("/api/connect", connect_model(), [](const Request& request) {
            check_body(request.body, connect_model());
            return Response::json(request.body);
        });
        r.post("/api/mixed", mixed_model(), [](const Request& request) {
            check_body(request.body, mixed_model());
            return Response::json(request.body);
        });
        return r;
    }();
    std::string_view rest = text;
    std::string_view request_line = take_line(rest);
    IncomingRequest request;
    std::size_t space = request_line.find(' ');
    request.method = std::string(request_line.substr(0, space));
    // A line without a space is taken whole as the method, with "/" as target. The split is at the
    // first space, so "GET /a b" gives the target "/a b".
    request.target = space == std::string_view::npos ? "/" : std::string(request_line.substr(space + 1));
    request.content_type = std::string(take_line(rest));
    request.host = "127.0.0.1:8000";
    request.body = std::string(rest);
    HttpDispatcher dispatcher(options, router, true);
    Dispatch dispatch = dispatcher.dispatch(request);
    // The status is looked at just for the Answer kind; other kinds pass without a check.
    if (dispatch.kind == Dispatch::Kind::Answer && (dispatch.answer.status < 100 || dispatch.answer.status > 599)) {
        std::abort();
    }
    return 0;
}
