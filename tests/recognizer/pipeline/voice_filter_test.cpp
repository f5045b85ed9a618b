#include "pipeline/voice_filter.h"

#include <gtest/gtest.h>

#include "hub_server.h"
#include "temp_folder.h"

namespace recognizer::pipeline {
namespace {

// No weights anywhere and a server that does not have them: the signal detector stands in.
TEST(VoiceFilterChoice, LooksForTheWeightsOnceAndOnlyWhenAskedFor) {
  app::test::TempFolder folder;
  zt::test::HubServer server("", "", {});
  ModelOptions model;
  model.cpu_threads = 3;
  model.download_root = folder.path();
  model.vad_weights_url = server.base_url() + "/content/silero_vad_v6.onnx";
  VoiceFilterChoice choice(model);

  struct Case {
    const char* name;
    bool filter;
    VadMethod method;
    bool filtered;
    bool told;
    std::size_t requests_after;
  };
  const Case cases[] = {
      {"off", false, VadMethod::silero, false, false, 0},
      {"signal", true, VadMethod::signal, true, false, 0},
      {"silero, first", true, VadMethod::silero, true, true, 1},
      {"silero, again", true, VadMethod::silero, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscribeOptions options;
    options.vad_filter = c.filter;
    options.vad_method = c.method;
    options.vad_parameters.speech_pad_ms = 123;
    std::string notice;
    const std::optional<VoiceFilter> filter = choice.choose(options, notice);
    ASSERT_EQ(filter.has_value(), c.filtered);
    if (filter) {
      EXPECT_EQ(filter->silero, nullptr);
      EXPECT_EQ(filter->options.speech_pad_ms, 123);
      EXPECT_EQ(filter->threads, 3);
    }
    EXPECT_EQ(!notice.empty(), c.told) << notice;
    if (c.told) {
      EXPECT_NE(notice.find("404"), std::string::npos) << notice;
    }
    EXPECT_EQ(server.requests().size(), c.requests_after);
  }
}

}  // namespace
}  // namespace recognizer::pipeline
