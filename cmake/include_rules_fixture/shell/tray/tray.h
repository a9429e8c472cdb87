#include "shell/notify/notify.h"
