// --timeline FILE: the timelines of a few runs of a soak as one picture.
#pragma once

#include <string>

#include "model.hpp"

namespace soak {

// For each run the soak sampled (TimelineSamples: the first of each kind and a few more failing
// runs), one row of lanes over one time axis, the kind and the run named above it: the
// listener's stream lines (those holding the token marked), send, hook-check and stop, the
// settle pause and the delivery window as spans, and the moment a step failed. A legend names
// the lanes' colours. Without a sampled run it says that no run wrote a timeline.
std::string timeline_svg(const SoakModel& model);

}  // namespace soak
