#include "Frame.h"

#include "ColorRamp.h"
#include "ControlValues.h"
#include "Wave.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>

namespace {

int Value(Slider s) {
    return Controls.Position(s);
}

// Size, Rotate and Translate sliders hold tenths; the quotient is formed in double and
// converted to single precision at the call.
GLfloat Tenth(Slider s) {
    return static_cast<GLfloat>(Value(s) / 10.0);
}

void Line(GLfloat x0, GLfloat y0, GLfloat z0, GLfloat x1, GLfloat y1, GLfloat z1) {
    glBegin(GL_LINES);
    glVertex3f(x0, y0, z0);
    glVertex3f(x1, y1, z1);
    glEnd();
}

} // namespace

void DrawFrame() {
    glClearColor(0.0f, 0.1f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(Value(Slider::TrackBar12), Value(Slider::TrackBar13), Value(Slider::TrackBar14), 0.0,
              0.0, -1.0, 0.0, 1.0, 0.0);

    // The angle is formed afresh from the whole step count every frame.
    const double angle = Value(Slider::TrackBar11) * *Animation.RotationSteps;
    glRotatef(static_cast<GLfloat>(angle), Tenth(Slider::TrackBar5), Tenth(Slider::TrackBar6),
              Tenth(Slider::TrackBar7));
    glScalef(Tenth(Slider::TrackBar2), Tenth(Slider::TrackBar3), Tenth(Slider::TrackBar4));
    glTranslatef(Tenth(Slider::TrackBar8), Tenth(Slider::TrackBar9), Tenth(Slider::TrackBar10));

    glEnable(GL_DEPTH_TEST);
    glColor3f(1.0f, 1.0f, 1.0f);

    // Axes.
    Line(-1, 0, 0, 1, 0, 0);
    Line(0, -1, 0, 0, 1, 0);
    Line(0, 0, -1, 0, 0, 1);

    // Cube: the face z = −1, the edge up to z = 1 and the face z = 1 in one strip, then the
    // three remaining edges.
    glBegin(GL_LINE_STRIP);
    glVertex3f(1, 1, -1);
    glVertex3f(-1, 1, -1);
    glVertex3f(-1, -1, -1);
    glVertex3f(1, -1, -1);
    glVertex3f(1, 1, -1);
    glVertex3f(1, 1, 1);
    glVertex3f(-1, 1, 1);
    glVertex3f(-1, -1, 1);
    glVertex3f(1, -1, 1);
    glVertex3f(1, 1, 1);
    glEnd();
    Line(-1, 1, -1, -1, 1, 1);
    Line(1, -1, -1, 1, -1, 1);
    Line(-1, -1, -1, -1, -1, 1);

    // Lattice. Each point is its own begin/end pair because its size changes from point to
    // point; a size of zero or below is refused by the GL, which keeps the last size accepted.
    for (int i = -12; i <= 12; ++i) {
        for (int j = -12; j <= 12; ++j) {
            for (int k = -12; k <= 12; ++k) {
                const double x = i / 12.0, y = j / 12.0, z = k / 12.0;
                const double s1 = WaveFunction(x, y, z);
                glPointSize(static_cast<GLfloat>(s1 * Value(Slider::TrackBar15)));
                const double s2 = WaveFunction(i, j, k);
                int R, G, B;
                ColorRamp(std::fabs(s2) * 1200, R, G, B);
                glColor3f(static_cast<GLfloat>(R / 255.0), static_cast<GLfloat>(G / 255.0),
                          static_cast<GLfloat>(B / 255.0));
                glBegin(GL_POINTS);
                glVertex3f(static_cast<GLfloat>(x), static_cast<GLfloat>(y),
                           static_cast<GLfloat>(z));
                glEnd();
            }
        }
    }
}
