// Includes the one header TOVRIK_PROBE_HEADER names; tests/layers.sh builds
// it against a layer's include root to show which headers the layer sees.
#include TOVRIK_PROBE_HEADER
