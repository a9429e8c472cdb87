#include "shell/pages/commands.h"
