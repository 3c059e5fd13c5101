/*
 * Checks the rules that decide which Host headers, bind addresses and origins are accepted.
 */
#include "velkor_tandrel/server/request_policy.hpp"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

TEST(HostHeader, LoopbackNamesWithAnyPortAreAccepted) {
    // Letter case is ignored, the port is optional and the whole 127 block counts as loopback, not
    // just its first address.
    for (std::string_view host : {"localhost", "LOCALHOST:8000", "127.0.0.1", "127.0.0.1:8000", "127.1.2.3:1",
                                  "[::1]", "[::1]:8000"}) {
        EXPECT_TRUE(is_loopback_host_header(host)) << host;
    }
}

TEST(HostHeader, OtherNamesAreRefused) {
    // Several entries only begin like a loopback name, so a prefix comparison would not be enough.
    // Others have an octet above 255, a missing octet or a malformed port.
    for (std::string_view host : {"evil.example", "evil.example:8000", "localhost.evil.example", "127.0.0.1.nip.io",
                                  "128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1:80:80", "127.0.0.1:http",
                                  "[::2]:8000", "[::1]x", "0.0.0.0", "10.0.0.1", ""}) {
        EXPECT_FALSE(is_loopback_host_header(host)) << host;
    }
}

TEST(BindAddress, Loopback) {
    EXPECT_TRUE(is_loopback_address("127.0.0.1"));
    EXPECT_TRUE(is_loopback_address("::1"));
    EXPECT_TRUE(is_loopback_address("localhost"));
    EXPECT_FALSE(is_loopback_address("0.0.0.0"));
}

TEST(Origin, Verdicts) {
    // The slash at the end of this entry is ignored: the origin without it is still matched below.
    std::vector<std::string> allowed{"http://dev.example:3000/"};
    EXPECT_EQ(judge_origin("", "127.0.0.1:8000", allowed), OriginVerdict::NoOrigin);
    EXPECT_EQ(judge_origin("http://127.0.0.1:8000", "127.0.0.1:8000", allowed), OriginVerdict::SameOrigin);
    EXPECT_EQ(judge_origin("http://dev.example:3000", "127.0.0.1:8000", allowed), OriginVerdict::AllowedOrigin);
    // Names are not resolved, so localhost and the numeric loopback host count as different
    // origins. The https case differs from its Host in the scheme alone and is refused as well.
    EXPECT_EQ(judge_origin("http://localhost:8000", "127.0.0.1:8000", allowed), OriginVerdict::Refused);
    EXPECT_EQ(judge_origin("https://127.0.0.1:8000", "127.0.0.1:8000", allowed), OriginVerdict::Refused);
    EXPECT_EQ(judge_origin("http://evil.example", "127.0.0.1:8000", allowed), OriginVerdict::Refused);
    EXPECT_EQ(judge_origin("null", "127.0.0.1:8000", allowed), OriginVerdict::Refused);
    EXPECT_EQ(judge_origin("http://dev.example:3000", "127.0.0.1:8000", {}), OriginVerdict::Refused);
}

}  // namespace
}  // namespace velkor::server
