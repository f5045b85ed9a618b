#pragma once
// The two probabilities read directly off the decoder's first logits: which language is spoken
// and how likely the window holds no speech at all.

#include <span>
#include <vector>

#include "decoding/step_model.h"

namespace recognizer::whisper {

struct LanguageProbability {
  int token = 0;
  float probability = 0.0f;
};

// Runs the decoder on the start-of-transcript token alone and returns the softmax over the
// language tokens' logits only, most probable first.
std::vector<LanguageProbability> detect_language(decoding::SpeechNetwork& network,
                                                 const decoding::EncodedWindow& window,
                                                 int sot_token, std::span<const int> lang_ids);

// Probability of `no_speech_token` under the softmax of the whole vocabulary (no suppression),
// from the raw logits predicting the token after start-of-transcript.
float no_speech_probability(std::span<const float> sot_logits, int no_speech_token);

}  // namespace recognizer::whisper
