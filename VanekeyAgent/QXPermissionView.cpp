#include "VanekeyAgent/QXPermissionView.h"
