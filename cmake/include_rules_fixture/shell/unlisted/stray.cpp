#include "common/errors/errors.h"
#include "shell/ipc/line.h"
