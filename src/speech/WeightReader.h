#pragma once

#include "platform/Error.h"
#include "speech/SafeTensors.h"
#include "speech/WhisperModel.h"

namespace plumo {

// Fills the weights of `model` from a checkpoint: every tensor the sizes name,
// its shape checked, biases and norms as floats, weight matrices in 16 bits and
// the many-row layers packed for `model.arithmetic`, converted in parallel over
// ComputePool straight from the mapped file. A tensor that is missing or of
// another shape, or a value that is NaN or infinite, is an error naming the
// tensor. Throws std::bad_alloc when memory runs out.
Result<void> readWeights(WhisperModel& model, const SafeTensors& tensors);

}  // namespace plumo
