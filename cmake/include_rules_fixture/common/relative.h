#include <string>

#include "../core/uses_engine.h"
