// The register tunnel's bytes on the wire and its handling of the controller's answers.
#include "TouchRig.h"
