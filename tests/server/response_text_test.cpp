/*
 * Checks how an answer becomes the bytes of an HTTP/1 response. One test compares the raw text;
 * the others pass response_text's output through parsed(), which runs Beast's parser over it, and
 * then look at status, headers and body. The framing argument settles the version, the Connection
 * header and whether the body is sent, while the answer's own headers and the extra list are
 * merged by name.
 */
#include "velkor_tandrel/server/response_text.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace velkor::server {
namespace {

namespace http = boost::beast::http;

// Reads the bytes back the way a client does: the parser must take all of them as one
// complete response.
http::response<http::string_body> parsed(const std::string& bytes, bool head) {
    http::response_parser<http::string_body> parser;
    // An answer to HEAD announces a Content-Length but carries no body; without skip the parser
    // would go on waiting for those bytes.
    parser.skip(head);
    // Without eager, put() stops after the header and the body would be left unread.
    parser.eager(true);
    boost::system::error_code error;
    const auto used = parser.put(boost::asio::buffer(bytes), error);
    EXPECT_FALSE(error) << error.message() << " in\n" << bytes;
    EXPECT_TRUE(parser.is_done()) << bytes;
    // Catches surplus bytes: if a HEAD answer did carry its body, the parser would be done after
    // the header and used would fall short.
    EXPECT_EQ(used, bytes.size()) << bytes;
    return parser.release();
}

TEST(ResponseText, AnswerWithJsonBodyIsExactlyTheseBytes) {
    const OutgoingAnswer answer{200, "application/json", R"({"ok":true})", {}};
    EXPECT_EQ(response_text(answer, {}, {}),
              "HTTP/1.1 200 OK\r\nServer: velkor-tandrel\r\nContent-Type: application/json\r\n"
              "Content-Length: 11\r\n\r\n{\"ok\":true}");
}

TEST(ResponseText, FramingFollowsVersionKeepAliveAndHead) {
    struct Case {
        const char* name;
        ResponseFraming framing;
        const char* connection;  // the Connection header expected, "" for none
        bool body_sent;
    };
    // A Connection header is expected only where the wish differs from the version's default: 1.1
    // stays open unless told "close", 1.0 closes unless told "keep-alive".
    const Case cases[] = {
        {"1.1 keep-alive", {11, true, false}, "", true},
        {"1.1 close", {11, false, false}, "close", true},
        {"1.0 keep-alive", {10, true, false}, "keep-alive", true},
        {"1.0 close", {10, false, false}, "", true},
        {"HEAD", {11, true, true}, "", false},
    };
    const OutgoingAnswer answer{404, "application/json", R"({"detail":"Not Found"})", {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = response_text(answer, {}, c.framing);
        const auto response = parsed(bytes, c.framing.head);
        EXPECT_EQ(response.result_int(), 404);
        EXPECT_EQ(response.reason(), "Not Found");
        EXPECT_EQ(response.version(), c.framing.version);
        EXPECT_EQ(response[http::field::connection], c.connection);
        // Holds for the HEAD case too: the length stays 22, the size of the body that is left out.
        EXPECT_EQ(response[http::field::content_length], std::to_string(answer.body.size()));
        EXPECT_EQ(response.body(), c.body_sent ? answer.body : "");
    }
}

TEST(ResponseText, LaterHeadersReplaceEarlierOnesOfTheSameName) {
    // The content type is given twice, as the answer's own field and as a lower-case header, so
    // the test also shows that names are compared without regard to case.
    const OutgoingAnswer answer{204, "text/plain; charset=utf-8", "", {{"Cache-Control", "no-store"}, {"content-type", "text/html"}}};
    const HeaderList cors{{"Access-Control-Allow-Origin", "http://dev.example:3000"}, {"Cache-Control", "no-cache"}};
    const auto response = parsed(response_text(answer, cors, {}), false);
    EXPECT_EQ(response.reason(), "No Content");
    EXPECT_EQ(response[http::field::content_type], "text/html");
    EXPECT_EQ(response[http::field::cache_control], "no-cache");
    // operator[] returns just the first field of a name, so a leftover duplicate would show only
    // in the count.
    EXPECT_EQ(response.count(http::field::cache_control), 1u);
    EXPECT_EQ(response.count(http::field::content_type), 1u);
    EXPECT_EQ(response[http::field::access_control_allow_origin], "http://dev.example:3000");
    EXPECT_EQ(response[http::field::content_length], "0");
}

}  // namespace
}  // namespace velkor::server
