#include "shell/orchestrator/state.h"
#include "shell/tray/tray.h"
