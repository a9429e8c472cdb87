#include "shell/eventlog/eventlog.h"
#include "shell/orchestrator/state.h"
