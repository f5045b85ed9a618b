#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "download/http_client.h"
#include "param_name.h"

namespace recognizer::download {
namespace {

using ::testing::HasSubstr;

struct AddressCase {
  const char* name;
  const char* url;
  const char* refusal;  // part of the message, or nullptr when the address is allowed
};

class AllowedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AllowedAddress, SecureOrOnThisMachine) {
  const AddressCase& c = GetParam();
  if (c.refusal == nullptr) {
    EXPECT_NO_THROW(check_url_allowed(c.url));
    return;
  }
  try {
    check_url_allowed(c.url);
    ADD_FAILURE() << c.url << " was allowed";
  } catch (const RecognizerError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedAddress,
    ::testing::Values(
        AddressCase{"https", "https://huggingface.co/api/models", nullptr},
        AddressCase{"https_capitals", "HTTPS://Example.COM/x", nullptr},
        AddressCase{"loopback_ipv4", "http://127.0.0.1:8080/x", nullptr},
        AddressCase{"loopback_ipv4_short_form", "http://127.1/x", nullptr},
        AddressCase{"loopback_name", "http://LocalHost/x", nullptr},
        AddressCase{"loopback_ipv6", "http://[::1]:5000/", nullptr},
        AddressCase{"loopback_with_user", "http://user@127.0.0.1/", nullptr},
        AddressCase{"plain_http", "http://example.com", "https"},
        AddressCase{"name_starting_like_loopback", "http://127.0.0.1.example.com/", "https"},
        AddressCase{"user_named_like_loopback", "http://127.0.0.1@example.com/", "https"},
        AddressCase{"other_scheme_on_loopback", "ftp://127.0.0.1", "https"},
        AddressCase{"unknown_scheme", "gopherx://example.com", "https"},
        AddressCase{"no_scheme", "example.com/model.bin", "не является веб-адресом"},
        AddressCase{"no_host", "https://", "не является веб-адресом"},
        AddressCase{"words", "not an address", "не является веб-адресом"}),
    zt::test::NameOfCase());

struct ResolveCase {
  const char* name;
  const char* base;
  const char* reference;
  const char* resolved;
};

class ResolvedAddress : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvedAddress, FollowsTheReferenceFromTheBase) {
  EXPECT_EQ(resolve_url(GetParam().base, GetParam().reference), GetParam().resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedAddress,
    ::testing::Values(
        ResolveCase{"absolute_path", "https://hub.example/org/model/resolve/abc/model.bin",
                    "/api/resolve-cache/models/org/model/abc/model.bin",
                    "https://hub.example/api/resolve-cache/models/org/model/abc/model.bin"},
        ResolveCase{"absolute_path_keeps_port_and_query", "http://127.0.0.1:8080/a/b",
                    "/content/model.bin?x=1", "http://127.0.0.1:8080/content/model.bin?x=1"},
        ResolveCase{"relative_path", "https://hub.example/a/b", "c", "https://hub.example/a/c"},
        ResolveCase{"relative_to_host_only", "https://hub.example", "c", "https://hub.example/c"},
        ResolveCase{"base_with_query", "https://hub.example/a/b?next=/x/y", "c",
                    "https://hub.example/a/c"},
        ResolveCase{"dot_segments", "https://hub.example/a/b/c", "../d", "https://hub.example/a/d"},
        ResolveCase{"other_server", "https://hub.example/a", "https://cdn.example/blob?sig=1",
                    "https://cdn.example/blob?sig=1"},
        ResolveCase{"scheme_relative", "https://hub.example/a", "//cdn.example/blob",
                    "https://cdn.example/blob"}),
    zt::test::NameOfCase());

}  // namespace
}  // namespace recognizer::download
