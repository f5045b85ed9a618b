// dictionary.json as outside input (the user may edit it): loading never fails for the content,
// what is loaded saves to a text that loads back to the same dictionary, and applying it works.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/corrections/correction_dictionary.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto file = zt::fuzz::scratch_file("dictionary.json");
  static const auto again = zt::fuzz::scratch_file("saved.json");
  zt::fuzz::write_file(file, data, size);
  const app::CorrectionDictionary dictionary = app::load_dictionary(file);

  const std::string saved = app::serialize_dictionary(dictionary);
  zt::fuzz::write_file(again, reinterpret_cast<const uint8_t*>(saved.data()), saved.size());
  if (app::load_dictionary(again).entries() != dictionary.entries()) std::abort();

  std::vector<transcriber_core::TranscriptSegment> segments;
  for (const auto& [key, value] : dictionary.entries())
    segments.push_back({0.0, 1.0, " " + key + value + key});
  app::apply_dictionary(dictionary, segments);
  return 0;
}
