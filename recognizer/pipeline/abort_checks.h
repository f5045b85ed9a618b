#pragma once
// The abort hook put between the units of a transcription's work: audio blocks (each a few
// dozen packets), encoder passes and decoder steps. Each check throws RecognizerAborted once the
// hook answers true, so the call under way unwinds within a unit of work.

#include <memory>

#include "decoding/step_model.h"
#include "pipeline/prepared_audio.h"
#include "recognizer/recognizer.h"

namespace recognizer::pipeline {

// Throws RecognizerAborted when `abort_requested` is set and answers true.
void throw_if_aborted(const AbortHook& abort_requested);

// `source` whose readers check the hook before every block they read.
std::unique_ptr<AudioSource> aborting_source(std::unique_ptr<AudioSource> source,
                                             AbortHook abort_requested);

// `network` with the hook checked before every encoder pass and every decoder start, step and
// reordering.
std::unique_ptr<decoding::SpeechNetwork> aborting_network(
    std::unique_ptr<decoding::SpeechNetwork> network, AbortHook abort_requested);

}  // namespace recognizer::pipeline
