#include "shell/host/host.h"
