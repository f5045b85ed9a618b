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

// Better first: the higher score, and between equal scores the lower beam, then the lower token,
// so that the choice never depends on how the rows were split up.
bool better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.beam != b.beam) return a.beam < b.beam;
  return a.token < b.token;
}

// Keeps the `count` best of `candidates`, best first.
void keep_best(std::vector<Candidate>& candidates, size_t count) {
  count = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(count),
                    candidates.end(), better);
  candidates.resize(count);
}

// The `count` best (score, beam, token) of one beam's log-probs, best first.
void best_of_row(std::span<const float> row, int32_t beam, size_t count,
                 std::vector<Candidate>& out) {
  out.clear();
  // A heap of the best so far with the worst on top; most entries fail the first comparison.
  for (size_t v = 0; v < row.size(); ++v) {
    const Candidate c{row[v], beam, static_cast<int32_t>(v)};
    if (out.size() < count) {
      out.push_back(c);
      std::push_heap(out.begin(), out.end(), better);
    } else if (better(c, out.front())) {
      std::pop_heap(out.begin(), out.end(), better);
      out.back() = c;
      std::push_heap(out.begin(), out.end(), better);
    }
  }
  std::sort_heap(out.begin(), out.end(), better);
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
  std::vector<std::vector<Candidate>> row_best(static_cast<size_t>(beam_size));
  std::vector<Finished> finished;

  for (int step = 0; step < options.max_steps; ++step) {
    const int rows = static_cast<int>(alive.size());
    if (step > 0)
      model.step(last_tokens, std::span(logits).first(static_cast<size_t>(rows) * vocab));
    model.for_each_row(rows, [&](int64_t r) {
      std::span<float> row(logits.data() + static_cast<size_t>(r) * vocab, vocab);
      rules.apply(alive[r], row);
      log_softmax(row);
      for (float& v : row) v += alive_scores[r];
      best_of_row(row, static_cast<int32_t>(r), 2 * static_cast<size_t>(beam_size), row_best[r]);
    });
    // The best of all rows are among the best of each.
    candidates.clear();
    for (int r = 0; r < rows; ++r)
      candidates.insert(candidates.end(), row_best[r].begin(), row_best[r].end());
    keep_best(candidates, 2 * static_cast<size_t>(beam_size));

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
  std::vector<double> weights(static_cast<size_t>(copies) * vocab);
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
    // Each row's running sums of its tempered probabilities, side by side; then the draws, in
    // row order, so that a seed gives the same tokens however the rows were shared out.
    model.for_each_row(rows, [&](int64_t r) {
      std::span<float> row(logits.data() + static_cast<size_t>(r) * vocab, vocab);
      rules.apply(alive[ids[r]], row);
      log_softmax(row);
      const float max = *std::max_element(row.begin(), row.end());
      double* sums = weights.data() + static_cast<size_t>(r) * vocab;
      double total = 0.0;
      for (int v = 0; v < vocab; ++v) {
        total += std::exp((static_cast<double>(row[v]) - max) / options.temperature);
        sums[v] = total;
      }
    });
    for (int r = 0; r < rows; ++r) {
      const int copy = ids[r];
      std::span<const float> row(logits.data() + static_cast<size_t>(r) * vocab, vocab);
      const auto sums = weights.begin() + static_cast<ptrdiff_t>(r) * vocab;
      const double draw = uniform_draw(rng) * sums[vocab - 1];
      int32_t token = static_cast<int32_t>(std::upper_bound(sums, sums + vocab, draw) - sums);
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
