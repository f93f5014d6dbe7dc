// The header stands alone: this unit is the proof.
#include "VanekeyAgent/ProcessObserver.h"
