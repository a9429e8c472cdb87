#include "shell/eventlog/eventlog.h"
#include "shell/orchestrator/state.h"
#include "shell/eventlog/../runtime/loop.h"
