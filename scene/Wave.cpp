#include "Wave.h"

#include "ControlValues.h"

#include <cmath>

namespace {
double standalonePhase = 0.0;
double standaloneSteps = 0.0;
} // namespace

AnimationState Animation{&standalonePhase, &standaloneSteps};

void UseStandaloneAnimation() {
    Animation = {&standalonePhase, &standaloneSteps};
}

double WaveFunction(double a, double b, double c) {
    double &phase = *Animation.WavePhase;
    const double s = std::sin(((a * a + b * b) + c * c) + phase);
    if (Controls.Checked(Box::CheckBox2))
        phase = phase + Controls.Position(Slider::TrackBar16) * 0.000001;
    return s;
}
