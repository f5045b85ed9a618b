#include "kernels/recurrent.h"

#include <vector>

#include "kernels/recurrent_loops.h"

namespace recognizer::kernels {

void lstm(const LstmArgs& args) {
  std::vector<float> gates(static_cast<std::size_t>(4 * args.hidden));
  for (int64_t s = 0; s < args.steps; ++s) {
    lstm_step(args.input_gates + s * 4 * args.hidden, args.hidden, args.recurrent_t, gates.data(),
              args.h, args.c);
    for (int64_t j = 0; j < args.hidden; ++j) args.outputs[s * args.hidden + j] = args.h[j];
  }
}

}  // namespace recognizer::kernels
