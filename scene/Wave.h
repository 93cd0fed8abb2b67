#pragma once

// The animation state and the wave field.
//
// The state is two doubles, WavePhase and RotationSteps, both 0.0 at start and never reset.
// The render window holds them as its own fields; everything else reaches them through the
// process-wide Animation, which points at the render window's fields while it exists and at a
// standalone pair before that (so the scene runs, and is tested, without any window).

struct AnimationState {
    double *WavePhase;     // advanced by WaveFunction only
    double *RotationSteps; // advanced by the render window's timer tick only
};

extern AnimationState Animation;

// Points Animation back at the standalone pair, for when the render window goes away.
void UseStandaloneAnimation();

// sin(((a·a + b·b) + c·c) + WavePhase). While "Use wave" is checked the evaluation then advances
// WavePhase by "Wave Speed" millionths; the value returned is the one from before the advance.
double WaveFunction(double a, double b, double c);
