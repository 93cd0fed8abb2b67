#pragma once

// Draws one frame of the scene into the current GL context, fixed-function and immediate mode:
// camera, rotation, scale and translation from the control values, the white axes and cube,
// then the 25 × 25 × 25 lattice of points sized and coloured by the wave. Presenting the frame
// (buffer swap and glFinish) is the render window's part.
void DrawFrame();
