#include "Application.h"

int main(int argc, char **argv) {
    return RunWavecloud(argc, argv);
}
