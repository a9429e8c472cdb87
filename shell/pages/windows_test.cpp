#include "shell/pages/windows.h"
