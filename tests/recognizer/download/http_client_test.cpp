// The HTTP client when something fails inside libcurl's callbacks.

#include "download/http_client.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "hub_server.h"

namespace {

// This test program's allocations can be made to fail: an allocation of exactly this many bytes
// on this thread throws std::bad_alloc (0: none does).
thread_local std::size_t refused_allocation = 0;

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through the operator names.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (size != 0 && size == refused_allocation) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using recognizer::download::HttpClient;
using zt::test::HubServer;

// An exception in a callback (here memory running out while a header is stored) must not unwind
// through libcurl, which would leave its handle in the middle of a transfer: the failure reaches
// the caller once libcurl has returned, and the same client serves the next request.
TEST(HttpClient, AFailureInsideACallbackReachesTheCallerAndLeavesTheClientUsable) {
  HubServer hub("owner/model", "0123456789abcdef0123456789abcdef01234567",
                {{"config.json", {"{}", false}}});
  // A header line whose length nothing else allocates: copying it is what fails.
  const std::string padding = "X-Padding: " + std::string(2990, 'p');
  hub.add_header(padding);
  const std::string url = hub.base_url() + "/api/models/owner/model/revision/main";
  HttpClient client;
  refused_allocation = padding.size() + 2 + 1;  // the line with its CR LF, and the terminator
  EXPECT_THROW(client.get(url, 1 << 20), std::bad_alloc);
  refused_allocation = 0;
  EXPECT_EQ(client.get(url, 1 << 20).status, 200);
}

}  // namespace
