#include "decoding/search.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "decoding/logits_rules.h"

namespace recognizer::decoding {

namespace {

struct Candidate {
  float score;
  int32_t beam;
  int32_t token;
};

struct Finished {
  std::vector<int32_t> tokens;
  float score;  // normalised
};

// A uniform draw in [0, 1) from the engine's raw output, whose sequence the C++ standard fixes:
// std::uniform_real_distribution is free to differ between standard libraries, and a seeded run
// should sample the same tokens wherever it runs.
double uniform_draw(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

// Moves the best-scoring finished hypothesis, if any, into `result`.
void take_best(std::vector<Finished>& finished, SearchResult& result) {
  if (finished.empty()) return;
  const auto best =
      std::max_element(finished.begin(), finished.end(),
                       [](const Finished& a, const Finished& b) { return a.score < b.score; });
  result.tokens = std::move(best->tokens);
  result.score = best->score;
}

float normalise(float cumulative, size_t length, float penalty) {
  if (penalty == 0.0f) return cumulative;
  return cumulative / std::pow(static_cast<float>(length), penalty);
}

// The `count` best (score, beam, token) over the rows of `log_probs`, best first.
void top_candidates(std::span<const float> log_probs, int rows, int vocab, int count,
                    std::vector<Candidate>& out) {
  out.clear();
  const auto worse = [](const Candidate& a, const Candidate& b) { return a.score > b.score; };
  for (int r = 0; r < rows; ++r) {
    const float* row = log_probs.data() + static_cast<size_t>(r) * vocab;
    for (int v = 0; v < vocab; ++v) {
      const float s = row[v];
      if (static_cast<int>(out.size()) < count) {
        out.push_back({s, r, v});
        std::push_heap(out.begin(), out.end(), worse);
      } else if (s > out.front().score) {
        std::pop_heap(out.begin(), out.end(), worse);
        out.back() = {s, r, v};
        std::push_heap(out.begin(), out.end(), worse);
      }
    }
  }
  std::sort_heap(out.begin(), out.end(), worse);
}

SearchResult beam_search(StepModel& model, std::span<const int32_t> prefix, int sot_index,
                         const SpecialTokens& tokens, const SearchOptions& options) {
  const int vocab = model.vocab_size();
  const int beam_size = std::max(1, options.beam_size);
  const LogitsRules rules(tokens, options, vocab);
  const size_t wanted = static_cast<size_t>(
      std::max(1L, std::lround(static_cast<double>(beam_size) * options.patience)));

  std::vector<float> logits(static_cast<size_t>(beam_size) * vocab);
  std::vector<float> sot_logits(static_cast<size_t>(vocab));
  SearchResult result;
  model.start(prefix, sot_index, std::span(logits).first(vocab), sot_logits);
  result.no_speech_prob = softmax_probability(sot_logits, tokens.no_speech);

  std::vector<std::vector<int32_t>> alive(1);  // generated tokens per beam
  std::vector<float> alive_scores(1, 0.0f);
  std::vector<std::vector<int32_t>> next_alive;
  std::vector<float> next_scores;
  std::vector<int32_t> parents, last_tokens;
  std::vector<Candidate> candidates;
  std::vector<Finished> finished;

  for (int step = 0; step < options.max_steps; ++step) {
    const int rows = static_cast<int>(alive.size());
    if (step > 0)
      model.step(last_tokens, std::span(logits).first(static_cast<size_t>(rows) * vocab));
    for (int r = 0; r < rows; ++r) {
      std::span<float> row(logits.data() + static_cast<size_t>(r) * vocab, vocab);
      rules.apply(alive[r], row);
      log_softmax(row);
      for (float& v : row) v += alive_scores[r];
    }
    top_candidates(std::span(logits).first(static_cast<size_t>(rows) * vocab), rows, vocab,
                   2 * beam_size, candidates);

    const bool last_step = step + 1 == options.max_steps;
    size_t secondary = static_cast<size_t>(beam_size);
    const size_t slots = std::min(candidates.size(), static_cast<size_t>(beam_size));
    for (size_t k = 0; k < slots; ++k) {
      const Candidate c = candidates[k];
      if (c.token != tokens.eot && !last_step) continue;
      std::vector<int32_t> hyp = alive[c.beam];
      if (c.token != tokens.eot) hyp.push_back(c.token);
      const size_t length = hyp.size();
      finished.push_back({std::move(hyp), normalise(c.score, length, options.length_penalty)});
      // The slot goes to the best candidate not yet used that does not end the hypothesis.
      for (size_t j = secondary; j < candidates.size(); ++j) {
        if (candidates[j].token != tokens.eot) {
          candidates[k] = candidates[j];
          secondary = j + 1;
          break;
        }
      }
    }
    if (last_step || finished.size() >= wanted) break;

    next_alive.resize(slots);
    next_scores.resize(slots);
    parents.resize(slots);
    last_tokens.resize(slots);
    for (size_t k = 0; k < slots; ++k) {
      const Candidate& c = candidates[k];
      next_alive[k] = alive[c.beam];
      next_alive[k].push_back(c.token);
      next_scores[k] = c.score;
      parents[k] = c.beam;
      last_tokens[k] = c.token;
    }
    std::swap(alive, next_alive);
    std::swap(alive_scores, next_scores);
    model.reorder(parents);
  }

  take_best(finished, result);
  return result;
}

SearchResult sample_best_of(StepModel& model, std::span<const int32_t> prefix, int sot_index,
                            const SpecialTokens& tokens, const SearchOptions& options) {
  const int vocab = model.vocab_size();
  const int copies = std::max(1, options.best_of);
  const LogitsRules rules(tokens, options, vocab);
  std::mt19937_64 rng(options.seed);

  std::vector<float> logits(static_cast<size_t>(copies) * vocab);
  std::vector<float> sot_logits(static_cast<size_t>(vocab));
  std::vector<double> weights(static_cast<size_t>(vocab));
  SearchResult result;
  model.start(prefix, sot_index, std::span(logits).first(vocab), sot_logits);
  result.no_speech_prob = softmax_probability(sot_logits, tokens.no_speech);
  // Every copy starts from the same prefix: the first logits are shared.
  for (int c = 1; c < copies; ++c)
    std::copy_n(logits.begin(), vocab, logits.begin() + static_cast<ptrdiff_t>(c) * vocab);
  std::vector<int32_t> parents(static_cast<size_t>(copies), 0);
  model.reorder(parents);

  std::vector<std::vector<int32_t>> alive(static_cast<size_t>(copies));
  std::vector<float> cumulative(static_cast<size_t>(copies), 0.0f);
  std::vector<int32_t> ids(static_cast<size_t>(copies));  // copy index of each model row
  for (int c = 0; c < copies; ++c) ids[c] = c;
  std::vector<Finished> finished;
  std::vector<int32_t> last_tokens;

  for (int step = 0; step < options.max_steps && !ids.empty(); ++step) {
    const int rows = static_cast<int>(ids.size());
    if (step > 0)
      model.step(last_tokens, std::span(logits).first(static_cast<size_t>(rows) * vocab));
    const bool last_step = step + 1 == options.max_steps;
    parents.clear();
    std::vector<int32_t> next_ids;
    last_tokens.clear();
    for (int r = 0; r < rows; ++r) {
      const int copy = ids[r];
      std::span<float> row(logits.data() + static_cast<size_t>(r) * vocab, vocab);
      rules.apply(alive[copy], row);
      log_softmax(row);
      const float max = *std::max_element(row.begin(), row.end());
      double total = 0.0;
      for (int v = 0; v < vocab; ++v) {
        total += std::exp((static_cast<double>(row[v]) - max) / options.temperature);
        weights[v] = total;
      }
      const double draw = uniform_draw(rng) * total;
      int32_t token = static_cast<int32_t>(std::upper_bound(weights.begin(), weights.end(), draw) -
                                           weights.begin());
      token = std::min(token, vocab - 1);
      cumulative[copy] += row[token];
      if (token == tokens.eot || last_step) {
        std::vector<int32_t> hyp = std::move(alive[copy]);
        if (token != tokens.eot) hyp.push_back(token);
        const size_t length = hyp.size();
        finished.push_back(
            {std::move(hyp), normalise(cumulative[copy], length, options.length_penalty)});
        continue;
      }
      alive[copy].push_back(token);
      parents.push_back(r);
      next_ids.push_back(copy);
      last_tokens.push_back(token);
    }
    ids = std::move(next_ids);
    if (!ids.empty() && static_cast<int>(ids.size()) != rows) model.reorder(parents);
  }

  take_best(finished, result);
  return result;
}

}  // namespace

SearchResult generate(StepModel& model, std::span<const int32_t> prefix, int sot_index,
                      const SpecialTokens& tokens, const SearchOptions& options) {
  if (prefix.empty() || sot_index < 0 || sot_index >= static_cast<int>(prefix.size()))
    throw std::invalid_argument("decoding prefix has no start-of-transcript token");
  if (options.temperature > 0.0f) return sample_best_of(model, prefix, sot_index, tokens, options);
  return beam_search(model, prefix, sot_index, tokens, options);
}

}  // namespace recognizer::decoding
