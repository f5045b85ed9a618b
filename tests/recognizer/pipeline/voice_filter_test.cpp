#include "pipeline/voice_filter.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace recognizer::pipeline {
namespace {

// The engine reads only the weights file it was handed, once, and only when a run asks for the
// network; without usable weights the signal detector stands in and the notice says why.
TEST(VoiceFilterChoice, ReadsTheHandedWeightsOnceAndOnlyWhenAskedFor) {
  app::test::TempFolder folder;
  struct Setup {
    const char* name;
    std::filesystem::path weights;
    std::string problem;
    const char* says;
  };
  const Setup setups[] = {
      {"no weights could be had", {}, "нет связи с сервером", "нет связи с сервером"},
      {"a file that is not there", folder.path() / "silero_vad_v6.onnx", "",
       "Не удалось прочитать"},
  };
  for (const Setup& setup : setups) {
    ModelOptions model;
    model.cpu_threads = 3;
    model.vad_weights = setup.weights;
    model.vad_weights_problem = setup.problem;
    VoiceFilterChoice choice(model);
    struct Case {
      const char* name;
      bool filter;
      VadMethod method;
      bool filtered;
      bool told;
    };
    const Case cases[] = {
        {"off", false, VadMethod::silero, false, false},
        {"signal", true, VadMethod::signal, true, false},
        {"silero, first", true, VadMethod::silero, true, true},
        {"silero, again", true, VadMethod::silero, true, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(setup.name) + ", " + c.name);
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
        EXPECT_NE(notice.find(setup.says), std::string::npos) << notice;
      }
    }
  }
}

}  // namespace
}  // namespace recognizer::pipeline
